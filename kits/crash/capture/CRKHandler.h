#pragma once
// The routine every fatal path calls once its own section is written (the signal handler, the
// exception server's thread, the terminate handler): it stops the other threads, appends the
// threads with their registers and stacks, the runtime notes, thread names, process statistics and
// storage to the same record file, lets the threads go and finally gives the crash delegate its
// synchronous call, bounded by an alarm so that a delegate that deadlocks cannot keep the dying
// process alive.
//
// Also the bookkeeping of who records: CRKHandlerClaimCrash() is the crash-once claim of every
// path, and a thread that loses it waits (bounded) for the recording to finish.
//
// Runs during a crash: every function. No allocation, no lock, except inside the delegate call.
// Thread: the crashing thread, or the exception server's thread on its behalf.

#include <cstdint>

#include "kits/crash/capture/CRKFile.h"

// The calling thread's kernel id: the crashedThread of a path that records its own thread.
int CRKHandlerCurrentThreadId() noexcept;

// The crash-once claim: true for the one caller that may record (the crash context then says
// it crashed), false when a crash was claimed before or the context is not initialised.
bool CRKHandlerClaimCrash() noexcept;

// The thread that claimed the crash (0 when none has), and whether its recording finished.
int CRKHandlerRecordingThread() noexcept;
bool CRKHandlerRecordingFinished() noexcept;

// Waits until the recording finished or timeoutNanoseconds passed; true when it finished.
bool CRKHandlerWaitForRecording(std::uint64_t timeoutNanoseconds) noexcept;
inline constexpr std::uint64_t CRKHandlerSecondCrashWaitNanoseconds = 5'000'000'000;

// Records the process into file. crashedThread is the kernel thread id of the crashed thread;
// userContext its ucontext_t from the signal, or null when the crashed thread is the caller's
// own and has no signal (its registers are then those of the caller). Marks the recording
// finished before the delegate call. dyingSignal is what the process dies by if the delegate
// call overruns its alarm.
void CRKHandler(CRKFile* file, int crashedThread, const void* userContext,
                int dyingSignal) noexcept;

// How long the crash delegate may take before the process is ended by dyingSignal.
inline constexpr unsigned CRKHandlerDelegateAlarmSeconds = 3;
