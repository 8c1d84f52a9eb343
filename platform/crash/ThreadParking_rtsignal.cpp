#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash/MonotonicClock.h"
#include "platform/crash/ScopedErrno.h"
#include "platform/crash/SignalActions.h"
#include "platform/crash/ThreadList.h"
#include "platform/crash/ThreadParking.h"

namespace platform::crash {
namespace {

enum SlotState : int { kWaiting = 0, kParked = 1, kGone = 2 };

struct Slot {
    pid_t tid;
    int state;  // SlotState, through atomic_ref
    MachineRegisters registers;
    Scheduling previous;  // what it ran under before parking raised it
    bool raised;
};

// Prepared before any crash: static storage, no heap.
Slot gSlots[kMaxThreads];
std::atomic<std::size_t> gSlotCount{0};
std::atomic<bool> gActive{false};
int gAnswered = 0;  // futex word: threads parked so far
int gReleased = 0;  // futex word: 1 once the recorder lets them go
int gParkingSignal = 0;
Scheduling gRecorderPrevious{};
bool gRecorderRaised = false;

// The lowest real-time priority: above every ordinary thread of the machine, below anything
// that asked for real time on purpose.
constexpr int kParkingPriority = 1;

bool readScheduling(pid_t tid, Scheduling* scheduling) noexcept {
    const long policy = ::syscall(SYS_sched_getscheduler, tid);
    if (policy < 0) return false;
    sched_param param{};
    if (::syscall(SYS_sched_getparam, tid, &param) != 0) return false;
    scheduling->policy = static_cast<int>(policy);
    scheduling->priority = param.sched_priority;
    return true;
}

bool writeScheduling(pid_t tid, int policy, int priority) noexcept {
    sched_param param{};
    param.sched_priority = priority;
    return ::syscall(SYS_sched_setscheduler, tid, policy, &param) == 0;
}

// Real time for tid, when it runs under the ordinary policy and the process may ask for it
// (CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least 1): a thread that waits for a processor behind
// busy ones then runs at once. False, and nothing changed, otherwise.
bool raiseToRealTime(pid_t tid, Scheduling* previous) noexcept {
    if (!readScheduling(tid, previous)) return false;
    if (previous->policy != SCHED_OTHER && previous->policy != SCHED_BATCH) return false;
    return writeScheduling(tid, SCHED_FIFO, kParkingPriority);
}

void futexWait(int* word, int expected, std::uint64_t timeoutNanoseconds) noexcept {
    timespec timeout{static_cast<time_t>(timeoutNanoseconds / 1'000'000'000),
                     static_cast<long>(timeoutNanoseconds % 1'000'000'000)};
    ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futexWakeAll(int* word) noexcept {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

void parkingHandler(int, siginfo_t*, void* userContext) noexcept {
    ScopedErrno keep;
    if (!gActive.load(std::memory_order_acquire)) return;  // a late or stray signal
    const pid_t self = currentThreadId();
    const std::size_t count = gSlotCount.load(std::memory_order_acquire);
    Slot* slot = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (gSlots[i].tid == self) slot = &gSlots[i];
    }
    if (!slot) return;
    registersFromSignalContext(userContext, &slot->registers);
    std::atomic_ref<int>(slot->state).store(kParked, std::memory_order_release);
    std::atomic_ref<int>(gAnswered).fetch_add(1, std::memory_order_acq_rel);
    futexWakeAll(&gAnswered);
    // Bounded: if the recorder never comes back, the thread goes on by itself.
    const std::uint64_t deadline = monotonicNanoseconds() + kParkedWaitNanoseconds;
    for (;;) {
        if (std::atomic_ref<int>(gReleased).load(std::memory_order_acquire) != 0) return;
        const std::uint64_t now = monotonicNanoseconds();
        if (now >= deadline) return;
        futexWait(&gReleased, 0, deadline - now);
    }
}

}  // namespace

bool installThreadParking(int* error) noexcept {
    // Above the C library's own real-time signals (its threads implementation uses the first
    // ones), well below SIGRTMAX where applications tend to start counting down.
    const int signal = SIGRTMIN + 4;
    if (signal > SIGRTMAX) {
        if (error) *error = EINVAL;
        return false;
    }
    if (!installSignalHandler(signal, parkingHandler, nullptr, SA_RESTART, error)) return false;
    gParkingSignal = signal;
    return true;
}

bool threadParkingInstalled() noexcept {
    return gParkingSignal != 0;
}

std::size_t parkOtherThreads(const pid_t* threads, std::size_t count,
                             std::uint64_t timeoutNanoseconds) noexcept {
    ScopedErrno keep;
    if (gParkingSignal == 0 || count == 0) return 0;
    if (count > kMaxThreads) count = kMaxThreads;
    const pid_t self = currentThreadId();
    const pid_t pid = currentProcessId();
    // The recorder first: on a busy machine it would otherwise share its processor with
    // whatever else is runnable there, for the whole recording.
    gRecorderRaised = raiseToRealTime(self, &gRecorderPrevious);
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (threads[i] == self) continue;
        gSlots[used].tid = threads[i];
        std::atomic_ref<int>(gSlots[used].state).store(kWaiting, std::memory_order_relaxed);
        gSlots[used].raised = false;
        ++used;
    }
    std::atomic_ref<int>(gAnswered).store(0, std::memory_order_relaxed);
    std::atomic_ref<int>(gReleased).store(0, std::memory_order_relaxed);
    gSlotCount.store(used, std::memory_order_release);
    gActive.store(true, std::memory_order_release);

    int sent = 0;
    for (std::size_t i = 0; i < used; ++i) {
        if (::syscall(SYS_tgkill, pid, gSlots[i].tid, gParkingSignal) == 0) {
            ++sent;
            // After the signal, so that it takes the signal as it gets the processor.
            gSlots[i].raised =
                gRecorderRaised && raiseToRealTime(gSlots[i].tid, &gSlots[i].previous);
        } else {
            // The thread ended between the listing and now.
            std::atomic_ref<int>(gSlots[i].state).store(kGone, std::memory_order_relaxed);
        }
    }
    const std::uint64_t deadline = monotonicNanoseconds() + timeoutNanoseconds;
    for (;;) {
        const int answered = std::atomic_ref<int>(gAnswered).load(std::memory_order_acquire);
        if (answered >= sent) break;
        const std::uint64_t now = monotonicNanoseconds();
        if (now >= deadline) break;
        futexWait(&gAnswered, answered, deadline - now);
    }
    return static_cast<std::size_t>(std::atomic_ref<int>(gAnswered).load());
}

bool parkedRegisters(pid_t tid, MachineRegisters* registers) noexcept {
    const std::size_t count = gSlotCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (gSlots[i].tid != tid) continue;
        if (std::atomic_ref<int>(gSlots[i].state).load(std::memory_order_acquire) != kParked) {
            return false;
        }
        *registers = gSlots[i].registers;
        return true;
    }
    return false;
}

void releaseParkedThreads() noexcept {
    ScopedErrno keep;
    gActive.store(false, std::memory_order_release);
    // Each goes back to its own policy before it may run again: a busy thread left at real
    // time would keep its processor from everything else.
    const std::size_t count = gSlotCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (!gSlots[i].raised) continue;
        writeScheduling(gSlots[i].tid, gSlots[i].previous.policy, gSlots[i].previous.priority);
        gSlots[i].raised = false;
    }
    std::atomic_ref<int>(gReleased).store(1, std::memory_order_release);
    futexWakeAll(&gReleased);
    if (gRecorderRaised) {
        writeScheduling(currentThreadId(), gRecorderPrevious.policy, gRecorderPrevious.priority);
        gRecorderRaised = false;
    }
}

bool parkingRaisedPriority() noexcept {
    return gRecorderRaised;
}

}  // namespace platform::crash
