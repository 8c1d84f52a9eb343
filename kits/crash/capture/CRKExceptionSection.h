#pragma once
// The "exception" record section and the fatal exception record. A fatal exception (an uncaught
// C++ exception) is written into the report's "exception.crkrecord" on the thread that threw it,
// followed by the crash-time recording of every thread and of the process; non-fatal ones (custom
// exceptions) use the same section in the custom-exception files of user logging.
//
//   {"exception":{"type":"c++","name":"<hex>","reason":"<hex>","time":1700000000,
//                 "frames":[{"pc":4096,"symbol":"<hex>","offset":16,"line":0}]}}
//
// Runs during a crash: every function. No allocation, no lock, no exception.
// Thread: any.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKFile.h"

enum CRKExceptionType : int {
    CRKExceptionTypeObjectiveC = 1,  // kept for the record format; nothing on Linux raises one
    CRKExceptionTypeCpp = 2,
    CRKExceptionTypeJavaScript = 3,
    CRKExceptionTypeCustom = 4,
};

// "objective-c", "c++", "javascript", "custom", else "unknown".
const char* CRKExceptionTypeName(int type) noexcept;

// One frame of an exception's stack trace; null texts are left out of the record.
struct CRKExceptionFrame {
    std::uint64_t pc;
    const char* symbol;
    std::uint64_t offset;
    const char* library;
    const char* file;
    std::uint32_t line;
};

// One "exception" section; name and reason hex-encoded (null when absent), time in seconds since
// 1970, "frames" only when frameCount is positive.
void CRKExceptionWriteSection(CRKFile* file, int type, const char* name, const char* reason,
                              std::uint64_t time, const CRKExceptionFrame* frames,
                              std::size_t frameCount) noexcept;

// The fatal record: opens the context's exception file (unbuffered), writes the section, hands
// over to the crash-time recording of threads and process on this thread, and closes the file.
// The crash-once flag is not consulted, so the abort that ends the process is recorded too
// ("signal.crkrecord" beside this record, in the same report). False (logged to sdk.log) when
// the context is not initialised, another thread is recording, or the file cannot be opened.
bool CRKExceptionRecordFatal(int type, const char* name, const char* reason,
                             std::uint64_t time) noexcept;
