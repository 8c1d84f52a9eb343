#include <errno.h>
#include <linux/futex.h>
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
};

// Prepared before any crash: static storage, no heap.
Slot gSlots[kMaxThreads];
std::atomic<std::size_t> gSlotCount{0};
std::atomic<bool> gActive{false};
int gAnswered = 0;  // futex word: threads parked so far
int gReleased = 0;  // futex word: 1 once the recorder lets them go
int gParkingSignal = 0;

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
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (threads[i] == self) continue;
        gSlots[used].tid = threads[i];
        std::atomic_ref<int>(gSlots[used].state).store(kWaiting, std::memory_order_relaxed);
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
    std::atomic_ref<int>(gReleased).store(1, std::memory_order_release);
    futexWakeAll(&gReleased);
}

}  // namespace platform::crash
