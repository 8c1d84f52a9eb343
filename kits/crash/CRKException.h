#pragma once
// Exceptions in crash reports: uncaught C++ exceptions through the terminate handler, and
// non-fatal custom exceptions the application hands in. A fatal exception is written on the
// thread that threw it into "exception.crkrecord", followed by every thread and the process
// (kits/crash/capture/CRKExceptionSection.h); the process then ends the way it would have. A
// non-fatal one goes into the custom-exception A/B files of user logging, without thread state.
//
// Linux applications have no Objective-C runtime: there is no NSException path and no
// reportException: replacement; type 1 stays a record-format value only.
//
// Thread: CRKExceptionInitialize() at start-up; the rest any thread.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKExceptionSection.h"
#include "kits/crash/report/CRKStackFrame.h"

// Empties the exception file, installs CRKTerminateHandler (keeping the handler it replaces in
// the protected context) and sets the custom exception counter to 0. Start-up only, before the
// context is marked initialised.
void CRKExceptionInitialize(CRKContextReadOnly* context, std::uint32_t* customExceptionCounter);

// Records one exception. Fatal types (1, 2) are written on the calling thread with the thread
// and process state; the others go into the custom-exception storage, which refuses them once
// maxCustomExceptions is 0. Nothing before the context is initialised.
void CRKExceptionRecord(int type, const char* name, const char* reason,
                        const std::vector<CRKStackFrame>* frames, bool notifyDelegate);

// The C++ terminate handler: records the exception in flight (read through the safe memory read
// where it is a pointer), then hands over to the handler installed before it, if any, and
// aborts. Runs during a crash: allocation-free, no lock.
[[noreturn]] void CRKTerminateHandler();

// Console warnings when another terminate handler has replaced ours (run after start-up).
void CRKExceptionCheckHandlers();

// The kit's test exception: an uncaught CrashKitTestException ("This is an Objective-C exception
// using for testing.").
[[noreturn]] void CRKExceptionRaiseTestException();
// Its C++ twin: throws the C string "CrashKit C++ Test Exception". Nothing calls it.
[[noreturn]] void CRKExceptionRaiseCppTestException();

class CrashKitTestException : public std::exception {
public:
    const char* what() const noexcept override;
};
