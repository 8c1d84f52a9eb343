#pragma once
// The fatal-signal handlers: SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS and SIGTRAP are
// caught on the thread's alternate stack, the "signal" section goes into "signal.crkrecord",
// CRKHandler records the threads and the process into the same file, and then the handlers that
// were in force before are put back and the signal takes its course again, so the process dies
// as it would have without the kit.
//
// Handlers stay installed while a crash is recorded: a second thread that faults meanwhile waits
// (bounded) for the record to finish rather than ending the process under the recorder. A fault
// of the recorder itself by the signal it is handling cannot reach any handler: that signal is
// blocked inside its own handler, so the kernel ends the process by its default action, and the
// previous action never runs. A fault by another signal reaches this handler again, which sees
// its own recording and passes it on (the previous action, or the default).
//
// The walks of the threads are the exception: they read stacks and unwind tables with plain
// copies (platform/crash/GuardedCopy.h), with SIGSEGV and SIGBUS unblocked on the recording
// thread while they run. A fault of such a copy comes back here and is answered first: the copy
// fails and the walk goes on (that frame is lost at most). Any other fault of the recorder in
// that time is passed on as above.
//
// A crash after the handlers are installed but before start-up has marked the context
// initialised is recorded as any other (start-up writes the metadata before installing them).
// The abort that follows a recorded uncaught exception is recorded as well, into
// "signal.crkrecord" beside "exception.crkrecord".
//
// With the exception server on (CRKMachException.h) the hardware faults reach it first; these
// handlers then see what kill, raise and abort send, the server thread's own faults, faults of
// kinds left to signals, and faults whose server did not answer in time. Having recorded, the
// handler gives the exception ports back too, so the fault that runs again meets the previous
// handlers at once.
//
// Runs during a crash: CRKSignalHandler, CRKSignalSafeRemoveHandlers,
// CRKSignalSafeInstallPreexistingHandlers, the name look-ups and the enumeration.
// CRKSignalInitialize is start-up work, run once by CRKContextInitialize.
// Thread: any.

#include <csignal>
#include <cstddef>

inline constexpr std::size_t CRKSignalHandledCount = 7;

// The handled signals in the order of installation, removal and enumeration.
inline constexpr int CRKSignalHandledSignals[CRKSignalHandledCount] = {
    SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// Calls block(index, signal) for each handled signal in order.
template <class Block>
void CRKSignalEnumerateHandledSignals(Block&& block) noexcept {
    for (std::size_t i = 0; i < CRKSignalHandledCount; ++i) {
        block(i, CRKSignalHandledSignals[i]);
    }
}

// Deletes the context's signal record, gives the calling thread the context's alternate stack,
// installs the parking of other threads and a handler for each handled signal, saving what was
// in force before. Answers how many signals are handled now (each failure is logged; that
// signal stays uncaught, the others are installed). Remembers the process id, so that a child
// forked later records nothing into this process's report.
std::size_t CRKSignalInitialize() noexcept;

void CRKSignalHandler(int signal, siginfo_t* info, void* userContext) noexcept;

// The default action for every handled signal; SIGABRT keeps its handler when includeAbort is
// false.
void CRKSignalSafeRemoveHandlers(bool includeAbort) noexcept;

// Puts back every action saved by CRKSignalInitialize (the default where none was saved). True
// when all were put back. The alternate stack is left in place: a handler running on it could
// not swap it, and keeping it costs nothing.
bool CRKSignalSafeInstallPreexistingHandlers() noexcept;

// "SIGSEGV" and so on by Linux signal number, "UNKNOWN" for any other number.
const char* CRKSignalNameForNumber(int signal) noexcept;
// "ABORT" for SIGABRT, null for every other signal.
const char* CRKSignalCodeNameForNumber(int signal) noexcept;
