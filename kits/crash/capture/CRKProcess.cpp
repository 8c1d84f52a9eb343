#include "kits/crash/capture/CRKProcess.h"

#include <type_traits>

#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwindCache.h"
#include "platform/crash/ProcessStatistics.h"
#include "platform/crash/SignalActions.h"
#include "platform/crash/ThreadList.h"
#include "platform/crash/ThreadParking.h"

namespace {

static_assert(std::is_same_v<pid_t, int>, "thread ids cross as int");

// The thread list of the one recording (the crash-once claim makes it one), prepared storage.
pid_t gThreads[platform::crash::kMaxThreads];

// The most the recorder waits for the other threads to answer the parking signal before it
// records without the ones that have not. The wait ends much sooner when every silent thread
// is one that cannot answer (it blocks the signal while asleep, or is stopped); this bound is
// for threads that can but wait for a processor on a busy machine where the process may not
// raise their priority, and for one that runs with the signal blocked. A thread that answers
// while the others are being written is still recorded whole.
constexpr std::uint64_t kParkTimeoutNanoseconds = 2'000'000'000;

}  // namespace

bool CRKProcessInit(CRKProcess* process, int crashedThread, const void* userContext) noexcept {
    process->handlerThread = platform::crash::currentThreadId();
    process->crashedThread = crashedThread;
    process->userContext = userContext;
    process->threads = gThreads;
    process->threadCount = 0;
    std::size_t count = 0;
    bool truncated = false;
    if (!platform::crash::listThreads(gThreads, platform::crash::kMaxThreads, &count, &truncated)) {
        CRK_LOG_WARN("Error: unable to get task threads\n");
        return false;
    }
    if (truncated) CRK_LOG_WARN("More threads than a record holds - the rest are left out\n");
    process->threadCount = static_cast<std::uint32_t>(count);
    return true;
}

bool CRKProcessSuspendAllOtherThreads(CRKProcess* process) noexcept {
    if (process->threadCount <= 1) return true;
    const std::size_t answered = platform::crash::parkOtherThreads(
        process->threads, process->threadCount, kParkTimeoutNanoseconds);
    return answered + 1 >= process->threadCount;
}

void CRKProcessResumeAllOtherThreads(CRKProcess*) noexcept {
    platform::crash::releaseParkedThreads();
}

bool CRKProcessGetThreadState(const CRKProcess* process, int thread,
                              CRKThreadState* registers) noexcept {
    if (!process || !registers) {
        CRK_LOG_ERROR("invalid context supplied\n");
        return false;
    }
    if (thread == process->crashedThread && process->userContext) {
        return platform::crash::registersFromSignalContext(process->userContext, registers);
    }
    if (thread == process->handlerThread) {
        CRK_LOG_WARN("Faking current thread\n");
        *registers = process->handlerRegisters;
        return true;
    }
    if (!platform::crash::parkedRegisters(thread, registers)) {
        CRK_LOG_ERROR("failed to get thread state\n");
        return false;
    }
    return true;
}

bool CRKProcessRecordAllThreads(const CRKProcess* process, CRKFile* file) noexcept {
    CRKFileWriteSectionStart(file, "threads");
    CRKFileWriteArrayStart(file);
    bool all = true;
    // One cache for every walk of this crash: the tables and pages the first walk found readable
    // serve the others (every other thread is stopped, so nothing unmaps them meanwhile).
    CRKUnwindCache* cache = CRKUnwindCacheClaimForCrash();
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        CRK_LOG_INFO("recording thread %d data\n", static_cast<int>(i));
        const int thread = process->threads[i];
        const bool crashed = thread == process->crashedThread;
        CRKThreadState registers;
        CRKUnwindCursor cursor;
        CRKFileWriteHashStart(file);
        if (!CRKProcessGetThreadState(process, thread, &registers) ||
            !CRKUnwindInit(&cursor, &registers)) {
            // An empty entry keeps the thread's place in every per-thread array and the line
            // whole.
            CRK_LOG_ERROR("unable to get thread state\n");
            CRKFileWriteHashEntryBoolean(file, "state_unavailable", true);
            if (crashed) CRKFileWriteHashEntryBoolean(file, "crashed", true);
            CRKFileWriteHashEnd(file);
            all = false;
            continue;
        }
        CRKFileWriteHashKey(file, "registers");
        CRKFileWriteHashStart(file);
        const std::uint64_t* values = CRKUnwindRegisterBase(&registers);
        for (std::size_t r = 0; r < platform::crash::kMachineRegisterCount; ++r) {
            CRKFileWriteHashEntryUint64(file, platform::crash::kMachineRegisterNames[r], values[r]);
        }
        CRKFileWriteHashEnd(file);
        std::uint64_t repeatedPC = 0;
        std::uint32_t repeatCount = 0;
        CRKUnwindContinueWithCache(&cursor, cache);
        CRKUnwindRecordStacktrace(file, &cursor, &repeatedPC, &repeatCount);
        if (crashed) CRKFileWriteHashEntryBoolean(file, "crashed", true);
        if (repeatedPC != 0) {
            CRKFileWriteHashEntryUint64(file, "repeated_pc", repeatedPC);
            CRKFileWriteHashEntryUint64(file, "repeat_count", repeatCount);
        }
        CRKFileWriteHashEnd(file);
    }
    CRKUnwindCacheReleaseShared(cache);
    CRKFileWriteArrayEnd(file);
    CRKFileWriteSectionEnd(file);
    CRK_LOG_INFO("completed recording all thread data\n");
    return all;
}

void CRKProcessRecordRuntimeInfo(const CRKProcess*, CRKFile* file) noexcept {
    // No message-send selector exists on this platform; the members stay for the reader.
    CRKFileWriteSectionStart(file, "runtime");
    CRKFileWriteHashStart(file);
    CRKFileWriteHashEntryString(file, "objc_selector", "");
    CRKFileWriteHashKey(file, "crash_info_entries");
    CRKFileWriteArrayStart(file);
    CRKFileWriteArrayEnd(file);
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}

void CRKProcessRecordDispatchQueueNames(const CRKProcess* process, CRKFile* file) noexcept {
    // A queue's label lives in the thread's own thread-local state, which another thread cannot
    // read safely: every thread is written as running no queue.
    CRKFileWriteSectionStart(file, "dispatch_queue_names");
    CRKFileWriteArrayStart(file);
    for (std::uint32_t i = 0; i < process->threadCount; ++i) CRKFileWriteArrayEntryString(file, "");
    CRKFileWriteArrayEnd(file);
    CRKFileWriteSectionEnd(file);
}

void CRKProcessRecordThreadNames(const CRKProcess* process, CRKFile* file) noexcept {
    CRKFileWriteSectionStart(file, "thread_names");
    CRKFileWriteArrayStart(file);
    for (std::uint32_t i = 0; i < process->threadCount; ++i) {
        char name[platform::crash::kThreadNameCapacity];
        name[0] = '\0';
        platform::crash::readThreadName(process->threads[i], name, sizeof name);
        CRKFileWriteArrayEntryString(file, name);
    }
    CRKFileWriteArrayEnd(file);
    CRKFileWriteSectionEnd(file);
}

void CRKProcessRecordStats(const CRKProcess*, CRKFile* file) noexcept {
    platform::crash::MemoryStatistics memory;
    if (!platform::crash::readMemoryStatistics(&memory)) {
        CRK_LOG_WARN("Failed to get vm statistics\n");
        CRK_LOG_WARN("Unable to get process memory usage\n");
        return;
    }
    platform::crash::ProcessStatistics process;
    if (!platform::crash::readProcessStatistics(&process)) {
        CRK_LOG_WARN("Failed to get task info\n");
        CRK_LOG_WARN("Unable to get process stats\n");
        return;
    }
    CRKFileWriteSectionStart(file, "process_stats");
    CRKFileWriteHashStart(file);
    CRKFileWriteHashEntryUint64(file, "active", memory.activeBytes);
    CRKFileWriteHashEntryUint64(file, "inactive", memory.inactiveBytes);
    CRKFileWriteHashEntryUint64(file, "wired", memory.wiredBytes);
    CRKFileWriteHashEntryUint64(file, "freeMem", memory.freeBytes);
    CRKFileWriteHashEntryUint64(file, "free_mem", memory.freeBytes);
    CRKFileWriteHashEntryUint64(file, "virtual", process.virtualBytes);
    CRKFileWriteHashEntryUint64(file, "resident", process.residentBytes);
    CRKFileWriteHashEntryUint64(file, "user_time", process.userMicroseconds);
    CRKFileWriteHashEntryUint64(file, "sys_time", process.systemMicroseconds);
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}
