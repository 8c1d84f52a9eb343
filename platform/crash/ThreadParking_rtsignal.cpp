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

// Each parking is a round, numbered from 1. A slot's state word holds the round it was set up
// for beside its phase, so that a thread still in the handler of an earlier round (let go but
// not yet run, its signal blocked meanwhile) cannot mistake an old slot for a current one.
enum Phase : std::uint32_t { kWaiting = 0, kAnswering = 1, kParked = 2, kGone = 3 };
constexpr std::uint32_t kPhaseBits = 2;
constexpr std::uint32_t kPhaseMask = (1u << kPhaseBits) - 1;

constexpr std::uint32_t stateWord(std::uint32_t round, Phase phase) noexcept {
    return (round << kPhaseBits) | phase;
}

struct Slot {
    pid_t tid;            // through atomic_ref: a late handler may read it while a round is set up
    std::uint32_t state;  // stateWord(), through atomic_ref
    MachineRegisters registers;  // written by the thread itself between kAnswering and kParked
    Scheduling previous;         // what it ran under before parking raised it
    bool raised;
};

// Prepared before any crash: static storage, no heap.
Slot gSlots[kMaxThreads];
std::atomic<std::size_t> gSlotCount{0};
// The round whose table is being set up (raised first), the round whose table is ready and whose
// threads are being parked, and the last round let go: a round is on while gOpen != gReleased.
std::uint32_t gRound = 0;
std::uint32_t gOpen = 0;
std::uint32_t gReleased = 0;
std::uint32_t gChanged = 0;  // futex word: bumped when a round opens or is let go
std::uint32_t gAnswers = 0;  // futex word: bumped by every answer
int gParkingSignal = 0;
Scheduling gRecorderPrevious{};
bool gRecorderRaised = false;

// How long the recorder waits for answers before it first asks which of the silent threads
// still can answer, and then how often it asks again. A thread that answers at all does so
// within microseconds when it has a processor.
constexpr std::uint64_t kFirstLookNanoseconds = 20'000'000;
constexpr std::uint64_t kLookAgainNanoseconds = 5'000'000;

// The lowest real-time priority: above every ordinary thread of the machine, below anything
// that asked for real time on purpose.
constexpr int kParkingPriority = 1;

std::uint32_t loadWord(std::uint32_t& word,
                       std::memory_order order = std::memory_order_acquire) noexcept {
    return std::atomic_ref<std::uint32_t>(word).load(order);
}

void storeWord(std::uint32_t& word, std::uint32_t value,
               std::memory_order order = std::memory_order_release) noexcept {
    std::atomic_ref<std::uint32_t>(word).store(value, order);
}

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

void futexWait(std::uint32_t* word, std::uint32_t expected,
               std::uint64_t timeoutNanoseconds) noexcept {
    timespec timeout{static_cast<time_t>(timeoutNanoseconds / 1'000'000'000),
                     static_cast<long>(timeoutNanoseconds % 1'000'000'000)};
    ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futexWakeAll(std::uint32_t* word) noexcept {
    ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

void announce(std::uint32_t* word) noexcept {
    std::atomic_ref<std::uint32_t>(*word).fetch_add(1, std::memory_order_acq_rel);
    futexWakeAll(word);
}

enum class Answer { Parked, NotListed, Moved };

// Stores the caller's registers in its slot of round and marks it parked.
Answer answer(std::uint32_t round, pid_t self, const MachineRegisters& registers) noexcept {
    const std::size_t count = gSlotCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = gSlots[i];
        if (std::atomic_ref<pid_t>(slot.tid).load(std::memory_order_relaxed) != self) continue;
        std::atomic_ref<std::uint32_t> state(slot.state);
        std::uint32_t expected = stateWord(round, kWaiting);
        if (!state.compare_exchange_strong(expected, stateWord(round, kAnswering),
                                           std::memory_order_seq_cst)) {
            if (expected == stateWord(round, kParked)) return Answer::Parked;  // a second signal
            if (expected == stateWord(round, kGone)) return Answer::NotListed;
            continue;  // a slot left from an earlier round
        }
        // The recorder raises gRound before it hands slots to a new round, and then waits for
        // every slot taken before to be filled: either it sees this one answering, or this
        // thread sees the new round and gives the slot back untouched.
        if (std::atomic_ref<std::uint32_t>(gRound).load(std::memory_order_seq_cst) != round) {
            // Unless the recorder has already written the slot over for its new round.
            expected = stateWord(round, kAnswering);
            state.compare_exchange_strong(expected, stateWord(round, kWaiting),
                                          std::memory_order_acq_rel);
            return Answer::Moved;
        }
        slot.registers = registers;
        state.store(stateWord(round, kParked), std::memory_order_release);
        announce(&gAnswers);
        return Answer::Parked;
    }
    return loadWord(gRound, std::memory_order_seq_cst) != round ? Answer::Moved : Answer::NotListed;
}

void parkingHandler(int, siginfo_t*, void* userContext) noexcept {
    ScopedErrno keep;
    const pid_t self = currentThreadId();
    // Where this thread was interrupted; it stays there for as long as the handler runs, so the
    // same registers answer every round that comes while it is here.
    MachineRegisters interrupted{};
    registersFromSignalContext(userContext, &interrupted);
    std::uint32_t parkedFor = 0;
    // Bounded: if the recorder never comes back, the thread goes on by itself.
    std::uint64_t deadline = monotonicNanoseconds() + kParkedWaitNanoseconds;
    for (;;) {
        const std::uint32_t changed = loadWord(gChanged);
        const std::uint32_t released = loadWord(gReleased);
        const std::uint32_t open = loadWord(gOpen);
        if (open == released) return;  // let go, or a late or stray signal
        if (open != parkedFor) {
            // A round this thread has not answered: the first one, or the next recording that
            // came before this thread got back from the last (its new signal waits, blocked,
            // until this handler returns).
            const Answer answered = answer(open, self, interrupted);
            if (answered == Answer::NotListed) return;
            if (answered == Answer::Parked) {
                parkedFor = open;
                deadline = monotonicNanoseconds() + kParkedWaitNanoseconds;
            }
        }
        const std::uint64_t now = monotonicNanoseconds();
        if (now >= deadline) return;
        futexWait(&gChanged, changed, deadline - now);
    }
}

// Whether a thread is between taking slot i and filling it.
bool answering(std::size_t i) noexcept {
    return (loadWord(gSlots[i].state, std::memory_order_seq_cst) & kPhaseMask) == kAnswering;
}

// Whether a thread that has not answered yet still may: it waits for a processor (on a busy
// machine, or on its way out of the handler of the last round, where the signal is blocked), or
// the signal is not blocked and will wake it. One asleep with the signal blocked, stopped or
// ending cannot; a thread that is gone neither.
bool mayStillAnswer(pid_t tid) noexcept {
    ThreadStatus status;
    if (!readThreadStatus(tid, &status)) return false;
    switch (status.state) {
        case 'T':
        case 't':
        case 'Z':
        case 'X':
        case 'x':
            return false;
        default:
            break;
    }
    const bool blocked = ((status.blockedSignals >> (gParkingSignal - 1)) & 1u) != 0;
    return !blocked || status.state == 'R';
}

// Whether some thread of round has yet to answer and still may.
bool anyMayStillAnswer(std::uint32_t round, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t state = loadWord(gSlots[i].state);
        if (state == stateWord(round, kAnswering)) return true;
        if (state != stateWord(round, kWaiting)) continue;
        if (mayStillAnswer(std::atomic_ref<pid_t>(gSlots[i].tid).load(std::memory_order_relaxed))) {
            return true;
        }
    }
    return false;
}

std::size_t parkedIn(std::uint32_t round, std::size_t count) noexcept {
    std::size_t parked = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (loadWord(gSlots[i].state) == stateWord(round, kParked)) ++parked;
    }
    return parked;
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
    const std::uint64_t deadline = monotonicNanoseconds() + timeoutNanoseconds;
    // The recorder first: on a busy machine it would otherwise share its processor with
    // whatever else is runnable there, for the whole recording.
    gRecorderRaised = raiseToRealTime(self, &gRecorderPrevious);

    std::uint32_t round = loadWord(gRound) + 1;
    if (stateWord(round, kWaiting) == 0) ++round;  // 0 stands for no round in every word
    storeWord(gRound, round, std::memory_order_seq_cst);
    // A thread of an earlier round may be between taking its slot and filling it; its slot
    // goes to no other thread until it is done (a slot still taken at the deadline is left out).
    const std::size_t before = gSlotCount.load(std::memory_order_acquire);
    for (bool busy = true; busy && monotonicNanoseconds() < deadline;) {
        busy = false;
        for (std::size_t i = 0; i < before && !busy; ++i) busy = answering(i);
        if (busy) ::syscall(SYS_sched_yield);
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < count && used < kMaxThreads; ++i) {
        if (threads[i] == self) continue;
        while (used < before && answering(used)) ++used;
        if (used >= kMaxThreads) break;
        Slot& slot = gSlots[used];
        std::atomic_ref<pid_t>(slot.tid).store(threads[i], std::memory_order_relaxed);
        storeWord(slot.state, stateWord(round, kWaiting), std::memory_order_relaxed);
        slot.raised = false;
        ++used;
    }
    gSlotCount.store(used > before ? used : before, std::memory_order_release);
    storeWord(gOpen, round);
    announce(&gChanged);

    std::size_t sent = 0;
    for (std::size_t i = 0; i < used; ++i) {
        Slot& slot = gSlots[i];
        // Not a slot left out above. One that has answered already (its thread was still in the
        // handler of the last round) gets the signal too: it is raised like the others, and the
        // signal finds the round over when it comes.
        if ((loadWord(slot.state) >> kPhaseBits) != (stateWord(round, kWaiting) >> kPhaseBits)) {
            continue;
        }
        if (::syscall(SYS_tgkill, pid, slot.tid, gParkingSignal) == 0) {
            ++sent;
            // After the signal, so that it takes the signal as it gets the processor.
            slot.raised = gRecorderRaised && raiseToRealTime(slot.tid, &slot.previous);
        } else {
            // The thread ended between the listing and now.
            std::uint32_t expected = stateWord(round, kWaiting);
            std::atomic_ref<std::uint32_t>(slot.state)
                .compare_exchange_strong(expected, stateWord(round, kGone));
        }
    }
    const std::size_t slots = gSlotCount.load(std::memory_order_relaxed);
    // Past the first moments the ones still silent are looked at now and then: the wait ends
    // early once none of them can answer, so a thread that blocks the signal costs the
    // recording little, while one that only waits for a processor is waited for.
    std::uint64_t nextLook = monotonicNanoseconds() + kFirstLookNanoseconds;
    for (;;) {
        const std::uint32_t answers = loadWord(gAnswers);
        if (parkedIn(round, slots) >= sent) break;
        const std::uint64_t now = monotonicNanoseconds();
        if (now >= deadline) break;
        if (now >= nextLook) {
            if (!anyMayStillAnswer(round, slots)) break;
            nextLook = now + kLookAgainNanoseconds;
        }
        futexWait(&gAnswers, answers, (nextLook < deadline ? nextLook : deadline) - now);
    }
    return parkedIn(round, slots);
}

bool parkedRegisters(pid_t tid, MachineRegisters* registers) noexcept {
    const std::uint32_t open = loadWord(gOpen);
    if (open == loadWord(gReleased)) return false;
    const std::size_t count = gSlotCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (std::atomic_ref<pid_t>(gSlots[i].tid).load(std::memory_order_relaxed) != tid) continue;
        if (loadWord(gSlots[i].state) != stateWord(open, kParked)) continue;
        *registers = gSlots[i].registers;
        return true;
    }
    return false;
}

void releaseParkedThreads() noexcept {
    ScopedErrno keep;
    const std::uint32_t open = loadWord(gOpen);
    // Each goes back to its own policy before it may run again: a busy thread left at real
    // time would keep its processor from everything else.
    const std::size_t count = gSlotCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (!gSlots[i].raised) continue;
        writeScheduling(gSlots[i].tid, gSlots[i].previous.policy, gSlots[i].previous.priority);
        gSlots[i].raised = false;
    }
    storeWord(gReleased, open);
    announce(&gChanged);
    if (gRecorderRaised) {
        writeScheduling(currentThreadId(), gRecorderPrevious.policy, gRecorderPrevious.priority);
        gRecorderRaised = false;
    }
}

bool parkingRaisedPriority() noexcept {
    return gRecorderRaised;
}

}  // namespace platform::crash
