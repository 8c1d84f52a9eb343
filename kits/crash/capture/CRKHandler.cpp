#include "kits/crash/capture/CRKHandler.h"

#include <atomic>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKHost.h"
#include "kits/crash/capture/CRKProcess.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKSignal.h"
#include "platform/crash/MonotonicClock.h"
#include "platform/crash/SignalActions.h"

namespace {

std::atomic<int> gRecordingThread{0};
std::atomic<bool> gRecordingFinished{false};
std::atomic<int> gDyingSignal{SIGABRT};

constexpr std::uint64_t kWaitPollNanoseconds = 1'000'000;

// The delegate's time is up: end the process the way the crash would have.
void delegateAlarm(int, siginfo_t*, void*) noexcept {
    CRK_LOG_WARN("The synchronous crash callback did not return in time\n");
    CRKSignalSafeInstallPreexistingHandlers();
    platform::crash::dieBySignal(gDyingSignal.load());
}

}  // namespace

int CRKHandlerCurrentThreadId() noexcept {
    return platform::crash::currentThreadId();
}

bool CRKHandlerClaimCrash() noexcept {
    if (!CRKContextIsInitialized() || CRKContextHasCrashed()) return false;
    gRecordingThread.store(CRKHandlerCurrentThreadId(), std::memory_order_release);
    return true;
}

int CRKHandlerRecordingThread() noexcept {
    return gRecordingThread.load(std::memory_order_acquire);
}

bool CRKHandlerRecordingFinished() noexcept {
    return gRecordingFinished.load(std::memory_order_acquire);
}

bool CRKHandlerWaitForRecording(std::uint64_t timeoutNanoseconds) noexcept {
    const std::uint64_t deadline = platform::crash::monotonicNanoseconds() + timeoutNanoseconds;
    while (!CRKHandlerRecordingFinished()) {
        if (platform::crash::monotonicNanoseconds() >= deadline) return false;
        platform::crash::sleepNanoseconds(kWaitPollNanoseconds);
    }
    return true;
}

void CRKHandler(CRKFile* file, int crashedThread, const void* userContext,
                int dyingSignal) noexcept {
    // A path that claimed through the context alone is still this thread's recording.
    int expected = 0;
    gRecordingThread.compare_exchange_strong(expected, CRKHandlerCurrentThreadId());
    gDyingSignal.store(dyingSignal);

    CRKProcess process{};
    // Without a signal context the recorder's own registers stand in: those of this call.
    process.handlerRegisters.rip = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
    // As the caller stands after our return: its stack pointer above our frame, its own frame
    // pointer the one our prologue saved (the unwind tables of the caller compute its frame
    // from it).
    const auto* frame = static_cast<const std::uint64_t*>(__builtin_frame_address(0));
    process.handlerRegisters.rbp = frame[0];
    process.handlerRegisters.rsp = reinterpret_cast<std::uint64_t>(frame) + 16;

    CRKProcessInit(&process, crashedThread, userContext);
    if (!CRKProcessSuspendAllOtherThreads(&process)) {
        CRK_LOG_WARN("Not every thread could be stopped\n");
    }
    CRKProcessRecordAllThreads(&process, file);
    CRKProcessRecordRuntimeInfo(&process, file);
    CRKProcessRecordDispatchQueueNames(&process, file);
    CRKProcessRecordThreadNames(&process, file);
    CRKProcessRecordStats(&process, file);
    CRKHostRecordStorage(file);
    CRKProcessResumeAllOtherThreads(&process);
    gRecordingFinished.store(true, std::memory_order_release);

    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    if (context && context->crashDelegate) {
        CRK_LOG_WARN("Performing syncrhonous crash callback - hold onto your butts\n");
        platform::crash::installSignalHandler(SIGALRM, delegateAlarm, nullptr);
        platform::crash::scheduleAlarm(CRKHandlerDelegateAlarmSeconds);
        context->crashDelegate->deliverCrashDelegateCallback();
        platform::crash::scheduleAlarm(0);
    }
}
