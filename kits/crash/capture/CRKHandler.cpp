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

// The recorder: (thread id << 1) | kExceptionHolder, 0 when free. One word, so that a thread
// that finds it taken also learns at once whether the holder will give it back.
std::atomic<std::int64_t> gRecorder{0};
std::atomic<bool> gRecordingFinished{false};
std::atomic<bool> gDelegateCalled{false};
std::atomic<int> gDyingSignal{SIGABRT};

constexpr std::int64_t kExceptionHolder = 1;
constexpr std::uint64_t kWaitPollNanoseconds = 1'000'000;

std::int64_t holderWord(int thread, bool exception) noexcept {
    return (static_cast<std::int64_t>(thread) << 1) | (exception ? kExceptionHolder : 0);
}

int holderThread(std::int64_t word) noexcept {
    return static_cast<int>(word >> 1);
}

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

CRKHandlerClaim CRKHandlerClaimCrash() noexcept {
    if (!CRKContextGetWritable()) return CRKHandlerClaim::NoContext;
    const int self = CRKHandlerCurrentThreadId();
    if (holderThread(gRecorder.load(std::memory_order_acquire)) == self) {
        return CRKHandlerClaim::OwnFault;
    }
    // Until start-up marks the context initialised the flag says nothing; the recorder below
    // still lets one crash through.
    if (CRKContextIsInitialized() && CRKContextHasCrashed()) return CRKHandlerClaim::Recorded;
    const std::uint64_t deadline =
        platform::crash::monotonicNanoseconds() + CRKHandlerSecondCrashWaitNanoseconds;
    for (;;) {
        std::int64_t holder = 0;
        if (gRecorder.compare_exchange_strong(holder, holderWord(self, false),
                                              std::memory_order_acq_rel)) {
            gRecordingFinished.store(false, std::memory_order_release);
            return CRKHandlerClaim::Record;
        }
        if (holderThread(holder) == self) return CRKHandlerClaim::OwnFault;
        // A crash path keeps the recorder to the end; an exception's record gives it back.
        if (!(holder & kExceptionHolder)) return CRKHandlerClaim::Recorded;
        if (platform::crash::monotonicNanoseconds() >= deadline) return CRKHandlerClaim::Recorded;
        platform::crash::sleepNanoseconds(kWaitPollNanoseconds);
    }
}

bool CRKHandlerClaimForException() noexcept {
    std::int64_t holder = 0;
    return gRecorder.compare_exchange_strong(
        holder, holderWord(CRKHandlerCurrentThreadId(), true), std::memory_order_acq_rel);
}

void CRKHandlerReleaseException() noexcept {
    std::int64_t holder = holderWord(CRKHandlerCurrentThreadId(), true);
    gRecorder.compare_exchange_strong(holder, 0, std::memory_order_acq_rel);
}

int CRKHandlerRecordingThread() noexcept {
    return holderThread(gRecorder.load(std::memory_order_acquire));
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
    // A caller that did not claim (a test driving the recorder directly) records as a crash path.
    std::int64_t expected = 0;
    gRecorder.compare_exchange_strong(expected, holderWord(CRKHandlerCurrentThreadId(), false));
    const bool exception = (gRecorder.load(std::memory_order_acquire) & kExceptionHolder) != 0;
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
    if (!exception) gRecordingFinished.store(true, std::memory_order_release);

    // One crash, one call: the abort after a recorded exception is part of the same crash.
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    if (context && context->crashDelegate && !gDelegateCalled.exchange(true)) {
        CRK_LOG_WARN("Performing syncrhonous crash callback - hold onto your butts\n");
        platform::crash::installSignalHandler(SIGALRM, delegateAlarm, nullptr);
        platform::crash::scheduleAlarm(CRKHandlerDelegateAlarmSeconds);
        context->crashDelegate->deliverCrashDelegateCallback();
        platform::crash::scheduleAlarm(0);
    }
}
