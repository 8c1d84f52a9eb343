#pragma once
// The routine every fatal path calls once its own section is written (the signal handler, the
// exception server's thread, the terminate handler): it stops the other threads, appends the
// threads with their registers and stacks, the runtime notes, thread names, process statistics and
// storage to the same record file, lets the threads go and finally gives the crash delegate its
// synchronous call, bounded by an alarm so that a delegate that deadlocks cannot keep the dying
// process alive.
//
// Also the bookkeeping of who records. One thread at a time holds the recorder: the crash paths
// (signal handler, exception server) through CRKHandlerClaimCrash(), which is also their
// crash-once claim and never gives the recorder back (the process ends after it); the fatal
// exception path through CRKHandlerClaimForException(), which does not consult the crash-once
// flag and gives the recorder back, so that the abort that follows the exception is recorded too.
//
// Runs during a crash: every function. No allocation, no lock, except inside the delegate call.
// Thread: the crashing thread, or the exception server's thread on its behalf.

#include <cstdint>

#include "kits/crash/capture/CRKFile.h"

// The calling thread's kernel id: the crashedThread of a path that records its own thread.
int CRKHandlerCurrentThreadId() noexcept;

enum class CRKHandlerClaim {
    Record,      // this caller records
    OwnFault,    // the caller is the recorder itself (a fault while recording): pass it on
    Recorded,    // another thread claimed the crash: wait for its recording, then pass it on
    NoContext,   // no crash context: nothing can be recorded, pass it on at once
};

// The crash-once claim of the crash paths. Before the context is marked initialised (the
// handlers are installed a moment earlier) the crash-once flag cannot be consulted; the recorder
// decides alone, so a crash in that window is recorded once too. A recorder held by an exception
// on another thread is waited for (bounded by CRKHandlerSecondCrashWaitNanoseconds).
CRKHandlerClaim CRKHandlerClaimCrash() noexcept;

// The fatal exception path's claim: true when the recorder was free and is now this thread's.
// CRKHandlerReleaseException() gives it back once the exception record is complete.
bool CRKHandlerClaimForException() noexcept;
void CRKHandlerReleaseException() noexcept;

// The thread holding the recorder (0 when none does), and whether a crash path's recording
// finished.
int CRKHandlerRecordingThread() noexcept;
bool CRKHandlerRecordingFinished() noexcept;

// Waits until a crash path's recording finished or timeoutNanoseconds passed; true when it
// finished.
bool CRKHandlerWaitForRecording(std::uint64_t timeoutNanoseconds) noexcept;
inline constexpr std::uint64_t CRKHandlerSecondCrashWaitNanoseconds = 5'000'000'000;

// Records the process into file; the caller holds the recorder. crashedThread is the kernel
// thread id of the crashed thread; userContext its ucontext_t from the signal, or null when the
// crashed thread is the caller's own and has no signal (its registers are then those of the
// caller). Marks a crash path's recording finished before the delegate call. The delegate is
// called once per process: the abort that follows a recorded exception does not call it again.
// dyingSignal is what the process dies by if the delegate call overruns its alarm.
void CRKHandler(CRKFile* file, int crashedThread, const void* userContext,
                int dyingSignal) noexcept;

// How long the crash delegate may take before the process is ended by dyingSignal.
inline constexpr unsigned CRKHandlerDelegateAlarmSeconds = 3;
