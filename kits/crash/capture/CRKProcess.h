#pragma once
// The process snapshot of a crash and the routines that write its sections: "threads" (every
// thread's registers and stack, the crashed one marked), "runtime", "dispatch_queue_names",
// "thread_names" and "process_stats".
//
// Runs during a crash: every function. The snapshot lives on the recorder's stack; the thread
// table it points at is static, prepared before any crash.
// Thread: the recorder, one at a time.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKUnwind.h"

struct CRKProcess {
    int handlerThread;   // the thread running the recorder
    int crashedThread;   // as the caller named it
    const int* threads;  // kernel thread ids, in /proc/self/task order
    std::uint32_t threadCount;
    const void* userContext;  // the crashed thread's ucontext_t, or null
    // Registers of the handler's own thread when it has no user context, taken by the caller.
    CRKThreadState handlerRegisters;
};

// Fills the snapshot: the thread list (false, after a log line, when it cannot be read;
// threadCount is then 0). handlerRegisters must be filled by the caller.
bool CRKProcessInit(CRKProcess* process, int crashedThread, const void* userContext) noexcept;

// Parks every other thread (their registers are collected); true when all answered in time.
bool CRKProcessSuspendAllOtherThreads(CRKProcess* process) noexcept;
void CRKProcessResumeAllOtherThreads(CRKProcess* process) noexcept;

// Registers of one thread of the snapshot: the user context for the crashed thread, the
// caller's for the handler's own thread, the parked registers for the others. False when the
// thread did not answer the parking signal.
bool CRKProcessGetThreadState(const CRKProcess* process, int thread,
                              CRKThreadState* registers) noexcept;

bool CRKProcessRecordAllThreads(const CRKProcess* process, CRKFile* file) noexcept;
void CRKProcessRecordRuntimeInfo(const CRKProcess* process, CRKFile* file) noexcept;
void CRKProcessRecordDispatchQueueNames(const CRKProcess* process, CRKFile* file) noexcept;
void CRKProcessRecordThreadNames(const CRKProcess* process, CRKFile* file) noexcept;
void CRKProcessRecordStats(const CRKProcess* process, CRKFile* file) noexcept;
