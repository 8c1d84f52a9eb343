/*
 * Routes hardware faults to pipe-backed exception ports. One dispatcher, installed for five fault
 * signals, turns a fault the kernel raised into an ExceptionMessage and writes it to the pipe of
 * the port registered for that exception kind. The faulting thread then waits on a futex reply
 * slot until a server thread answers through replyToException or the timeout passes. A reply of 0
 * for a fault that re-fires on return resumes the thread; otherwise the dispatcher runs the action
 * in force before it, kept in a double-buffered table, ending at the kernel default. Server
 * threads read with receiveExceptionMessage, which marks them so their own faults bypass the port.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/crash/ExceptionPorts.h"
#include "platform/crash/GuardedCopy.h"
#include "platform/crash/MonotonicClock.h"
#include "platform/crash/ScopedErrno.h"
#include "platform/crash/SignalActions.h"

namespace platform::crash {
namespace {

// The signals the dispatcher owns, in the order of its table.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Five, one row of gActions and gActiveAction per signal.
constexpr std::size_t kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// Linear search of kFaultSignals; any signal outside the five, such as SIGABRT, gives -1, which
// callers must not use as an index.
int faultSignalIndex(int signal) noexcept {
    for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
        if (kFaultSignals[i] == signal) return static_cast<int>(i);
    }
    return -1;
}

// The signal path's actions. A writer fills the copy not in use and then publishes it, so a
// fault on another thread reads one whole action or the other, never half of each.
struct sigaction gActions[kFaultSignalCount][2];
// For each signal, which of the two copies in gActions is published, 0 or 1;
// installFaultDispatcher sets it to 0 when it stores the previous action.
std::atomic<int> gActiveAction[kFaultSignalCount];
std::atomic<bool> gDispatcherInstalled{false};

// The acquire load pairs with the release store in writeAction, so the copy read is one that was
// completely written before it was published.
void readAction(std::size_t index, struct sigaction* action) noexcept {
    *action = gActions[index][gActiveAction[index].load(std::memory_order_acquire)];
}

// Writes into the unpublished copy and only then flips the index, so a concurrent readAction keeps
// reading the old whole action until the flip.
void writeAction(std::size_t index, const struct sigaction& action) noexcept {
    const int next = 1 - gActiveAction[index].load(std::memory_order_acquire);
    gActions[index][next] = action;
    gActiveAction[index].store(next, std::memory_order_release);
}

// A zeroed action with no flags, an empty mask and SIG_DFL; used to emulate SA_RESETHAND in the
// table and to hand a signal back to the kernel.
struct sigaction defaultAction() noexcept {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    return action;
}

// Ports: a fixed table, prepared storage. A port's name is its index + 1.
constexpr std::size_t kMaxPorts = 4;
// claimed reserves a table entry by compare-and-swap; open tells lookups that the descriptors are
// valid; owner is the process id at allocation; receiver is the thread id last blocked in
// receiveExceptionMessage, 0 until then.
struct PortState {
    std::atomic<bool> claimed;
    std::atomic<bool> open;
    int readFd;
    int writeFd;
    pid_t owner;
    std::atomic<pid_t> receiver;
};
// Entry i is the port named i + 1.
PortState gPorts[kMaxPorts];

// The exception ports of the process, one per exception kind.
struct PortRegistration {
    // The port registered for this exception kind; behavior and flavor are stored with it but only
    // reported back by swapExceptionPorts.
    std::atomic<ExceptionPort> port;
    std::atomic<std::uint32_t> behavior;
    std::atomic<std::uint32_t> flavor;
};
PortRegistration gRegistrations[kExceptionTypeCount];

// Bits of the kinds that have a slot (1 to 13).
constexpr std::uint32_t kKnownMask = ((1u << kExceptionTypeCount) - 1) & ~1u;

// Names above 4 and the null port give nullptr, as does an entry that is not open, so a
// deallocated name stops resolving at once.
PortState* portState(ExceptionPort port) noexcept {
    if (port == kNullExceptionPort || port > kMaxPorts) return nullptr;
    PortState* state = &gPorts[port - 1];
    return state->open.load(std::memory_order_acquire) ? state : nullptr;
}

// Reply slots of the threads waiting on a server: claimed by compare-and-swap, released by the
// waiter. The generation tells a late reply from one meant for the slot's current waiter.
enum ReplyStatus : std::uint32_t { kFree = 0, kClaimed, kPending, kReplying, kReplied };
// At most 64 threads can wait for replies at once; the next one gets SendFailed and falls to the
// signal path.
constexpr std::size_t kReplySlots = 64;
struct ReplySlot {
    std::atomic<std::uint32_t> status;  // a futex word
    // Incremented on each send, so a reply carrying an older generation is refused.
    std::atomic<std::uint32_t> generation;
    std::atomic<int> result;
};
ReplySlot gReplySlots[kReplySlots];
// Identifiers start at 1 and increase by one per message.
std::atomic<std::uint32_t> gNextIdentifier{1};
// Counts waits that gave up at their deadline; read through exceptionReplyTimeouts.
std::atomic<std::uint32_t> gReplyTimeouts{0};

// The futex system call works on a 32-bit word, so the cast to uint32_t* addresses the atomic's
// value only if the two have the same size.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word");

// Calls the raw system call; the last two arguments (second address and value) are unused by
// FUTEX_WAIT and FUTEX_WAKE.
long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           const timespec* timeout) noexcept {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation, value, timeout,
                     nullptr, 0);
}

// Replied alone carries a result; every other outcome sends the fault down the signal path.
enum class Outcome { NoPort, ServerThread, SendFailed, TimedOut, Replied };

// Waits for the reply of slot, until deadline. The result is set when it came.
Outcome awaitReply(ReplySlot& slot, std::uint64_t deadline, int* result) noexcept {
    // Each pass rereads the status, so a wakeup that finds no change simply waits again.
    for (;;) {
        const std::uint32_t status = slot.status.load(std::memory_order_acquire);
        if (status == kReplied) {
            *result = slot.result.load(std::memory_order_acquire);
            // The waiter, not the replier, frees the slot, and only after it has read the result.
            slot.status.store(kFree, std::memory_order_release);
            return Outcome::Replied;
        }
        const std::uint64_t now = monotonicNanoseconds();
        // Only kPending can time out; the compare-and-swap to kFree races with replyToException's
        // kPending to kReplying, and whichever wins decides: if the replier wins, the waiter loops
        // until kReplied or until the slot returns to kPending.
        if (status == kPending && now >= deadline) {
            std::uint32_t expected = kPending;
            if (slot.status.compare_exchange_strong(expected, kFree)) {
                gReplyTimeouts.fetch_add(1);
                return Outcome::TimedOut;
            }
            continue;  // the reply is being written this moment
        }
        // A reply being written finishes without waiting on anything: look again shortly.
        const std::uint64_t left = status == kPending ? deadline - now : 1'000'000;
        timespec wait{static_cast<time_t>(left / 1'000'000'000),
                      static_cast<long>(left % 1'000'000'000)};
        // EINTR (the recorder parks this thread too), EAGAIN and the time-out all look again.
        futex(&slot.status, FUTEX_WAIT_PRIVATE, status, &wait);
    }
}

Outcome raiseException(int signal, const FaultException& exception, const void* userContext,
                       int* result) noexcept {
    // An exception kind outside the registration table never reaches a port.
    const auto kind = static_cast<std::size_t>(exception.exception);
    if (kind >= kExceptionTypeCount) return Outcome::NoPort;
    const ExceptionPort port = gRegistrations[kind].port.load(std::memory_order_acquire);
    PortState* state = portState(port);
    const pid_t self = currentThreadId();
    // No registered port, a closed port, or a port allocated in another process (a forked child
    // has a different process id) gives NoPort.
    if (!state || state->owner != currentProcessId()) return Outcome::NoPort;
    // A server thread waiting on its own reply could never be answered, so its faults go straight
    // to the signal path.
    if (state->receiver.load(std::memory_order_acquire) == self) return Outcome::ServerThread;

    // Claims the first free slot by compare-and-swap from kFree to kClaimed; index stays
    // kReplySlots when all 64 are taken.
    std::size_t index = kReplySlots;
    for (std::size_t i = 0; i < kReplySlots; ++i) {
        std::uint32_t expected = kFree;
        if (gReplySlots[i].status.compare_exchange_strong(expected, kClaimed)) {
            index = i;
            break;
        }
    }
    if (index == kReplySlots) return Outcome::SendFailed;
    ReplySlot& slot = gReplySlots[index];
    ExceptionMessage message;
    memset(&message, 0, sizeof message);
    message.identifier = gNextIdentifier.fetch_add(1);
    message.exception = exception.exception;
    message.codeCount = 2;
    message.codes[0] = exception.codes[0];
    message.codes[1] = exception.codes[1];
    message.signal = signal;
    message.task = currentProcessId();
    message.thread = self;
    message.userContext = userContext;
    message.replySlot = static_cast<std::uint32_t>(index);
    // The message carries the generation after the increment, e.g. a slot at 6 becomes 7 and the
    // message says 7.
    message.replyGeneration = slot.generation.fetch_add(1) + 1;
    slot.result.store(0);
    // Published as pending before the write, so a server that reads the message at once already
    // finds the slot waiting.
    slot.status.store(kPending, std::memory_order_release);

    // One write of less than PIPE_BUF bytes: the pipe takes it whole or not at all.
    ssize_t written;
    do {
        // Retries only a write interrupted by a signal; any other failure ends the send.
        written = ::write(state->writeFd, &message, sizeof message);
    } while (written < 0 && errno == EINTR);
    // Any result other than the whole message frees the slot, so no reply can be taken for a
    // message that was never delivered.
    if (written != static_cast<ssize_t>(sizeof message)) {
        slot.status.store(kFree, std::memory_order_release);
        return Outcome::SendFailed;
    }
    // The deadline counts from after the write, on the monotonic clock.
    return awaitReply(slot, monotonicNanoseconds() + kExceptionReplyTimeoutNanoseconds, result);
}

// Sets the real kernel action, not the table's, so the next delivery of the signal gets the
// kernel's default handling.
void setKernelDefault(int signal) noexcept {
    struct sigaction action = defaultAction();
    ::sigaction(signal, &action, nullptr);
}

// What the kernel would have done with the signal under the table's action.
void runSignalPath(int signal, siginfo_t* info, void* userContext, int code) noexcept {
    // Always a valid row here: only the dispatcher, installed for the five signals alone, calls
    // this.
    const int index = faultSignalIndex(signal);
    struct sigaction action;
    readAction(static_cast<std::size_t>(index), &action);
    // When actionHasHandler accepts the saved action, it is called as the kernel would call it.
    if (actionHasHandler(action)) {
        // SA_RESETHAND is emulated in the table: the kernel keeps the dispatcher, the next fault
        // finds SIG_DFL.
        if (action.sa_flags & SA_RESETHAND) {
            writeAction(static_cast<std::size_t>(index), defaultAction());
        }
        // The signal itself is blocked already (the dispatcher runs without SA_NODEFER).
        sigset_t previous;
        ::sigprocmask(SIG_BLOCK, &action.sa_mask, &previous);
        // SA_SIGINFO selects the three-argument form, with the same info and context the
        // dispatcher received.
        if (action.sa_flags & SA_SIGINFO) {
            action.sa_sigaction(signal, info, userContext);
        } else {
            action.sa_handler(signal);
        }
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    // The kernel does not let a fault it raised be ignored.
    if (action.sa_handler == SIG_IGN && code <= 0) return;
    // The default action: the kernel's own, so that the process dies (and dumps core) exactly as
    // it would have. A fault meets it when its instruction runs again; everything else is sent
    // again and arrives as the dispatcher returns.
    setKernelDefault(signal);
    // When signalRefiresOnReturn reports that the instruction will run again, returning is enough;
    // otherwise raiseOnThisThread sends the signal again to this thread.
    if (!signalRefiresOnReturn(signal, code)) raiseOnThisThread(signal);
}

// Installed for all five fault signals with SA_SIGINFO and SA_ONSTACK; the signal being handled
// stays blocked while it runs.
void faultDispatcher(int signal, siginfo_t* info, void* userContext) noexcept {
    // A guarded copy of a crash-time walk that met unreadable memory: no exception at all.
    if (recoverGuardedCopyFault(signal, info, userContext)) return;
    const int savedErrno = errno;
    // A pointer inside the first page is treated as no info at all, giving code 0 and address 0.
    if (reinterpret_cast<std::uintptr_t>(info) < 4096) info = nullptr;
    const int code = info ? info->si_code : 0;
    const std::uint64_t address = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    FaultException exception;
    if (exceptionForFault(signal, code, address, &exception)) {
        int result = -1;
        const Outcome outcome = raiseException(signal, exception, userContext, &result);
        // Resumes only when a server replied 0 and the faulting instruction runs again on return;
        // e.g. a SIGSEGV answered with 0 retries the same load, while a reply of 1 or a timeout
        // takes the signal path.
        if (outcome == Outcome::Replied && result == 0 && signalRefiresOnReturn(signal, code)) {
            errno = savedErrno;
            return;
        }
    }
    // errno is restored before the signal path so a chained handler sees the interrupted code's
    // errno, and again after so that code gets it back.
    errno = savedErrno;
    runSignalPath(signal, info, userContext, code);
    errno = savedErrno;
}

// Starting server threads: the start records live in static storage.
struct ThreadStart {
    // Read by the new thread after pthread_create returns, so it lives in static storage rather
    // than on the caller's stack.
    void (*body)(void*);
    void* argument;
    char name[16];
};
ThreadStart gThreadStarts[kMaxPorts];
std::atomic<std::size_t> gThreadStartCount{0};

// Names the thread, then runs the body; the thread is detached, so its return value is never read.
void* threadTrampoline(void* start) {
    auto* s = static_cast<ThreadStart*>(start);
    // Linux keeps 15 characters of a thread's name.
    ::syscall(SYS_prctl, PR_SET_NAME, reinterpret_cast<unsigned long>(s->name), 0, 0, 0);
    s->body(s->argument);
    return nullptr;
}

}  // namespace

// Only kernel-raised faults (code above 0) become exceptions; a signal sent with kill, tgkill or
// sigqueue gives false.
bool exceptionForFault(int signal, int code, std::uint64_t address,
                       FaultException* exception) noexcept {
    if (code <= 0) return false;
    switch (signal) {
        case SIGSEGV:
            // SI_KERNEL on SIGSEGV has no faulting address, so the second code is 0.
            if (code == SI_KERNEL) {
                // A general-protection fault: the kernel knows no address.
                *exception = {kExceptionBadAccess, {kCodeGeneralProtection, 0}};
            } else if (code == SEGV_MAPERR) {
                *exception = {kExceptionBadAccess,
                              {kCodeInvalidAddress, static_cast<std::int64_t>(address)}};
            } else {
                *exception = {kExceptionBadAccess,
                              {kCodeProtectionFailure, static_cast<std::int64_t>(address)}};
            }
            return true;
        case SIGBUS:
            *exception = {kExceptionBadAccess,
                          {kCodeMemoryError, static_cast<std::int64_t>(address)}};
            return true;
        case SIGILL:
            *exception = {kExceptionBadInstruction, {kCodeInvalidOpcode, 0}};
            return true;
        case SIGFPE:
            // Integer divide and integer overflow have their own codes; every other SIGFPE code
            // counts as floating-point.
            if (code == FPE_INTDIV) {
                *exception = {kExceptionArithmetic, {kCodeDivide, 0}};
            } else if (code == FPE_INTOVF) {
                *exception = {kExceptionArithmetic, {kCodeOverflow, 0}};
            } else {
                *exception = {kExceptionArithmetic, {kCodeFloatingPoint, 0}};
            }
            return true;
        case SIGTRAP:
            // Single-step and hardware breakpoints map to kCodeSingleStep; everything else to
            // kCodeBreakpointTrap.
            if (code == TRAP_TRACE || code == TRAP_HWBKPT) {
                *exception = {kExceptionBreakpoint, {kCodeSingleStep, 0}};
            } else {
                // int3 (reported as SI_KERNEL) and software breakpoints.
                *exception = {kExceptionBreakpoint, {kCodeBreakpointTrap, 0}};
            }
            return true;
        default:
            return false;
    }
}

// Runs once per process: a second call returns false with EBUSY even when the first call failed
// for some signals.
bool installFaultDispatcher(int* error) noexcept {
    ScopedErrno keep;
    bool expected = false;
    if (!gDispatcherInstalled.compare_exchange_strong(expected, true)) {
        if (error) *error = EBUSY;
        return false;
    }
    // Registered as recovering so that beginGuardedCopies accepts the dispatcher on SIGSEGV and
    // SIGBUS.
    registerRecoveringFaultHandler(faultDispatcher);
    bool all = true;
    for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        sigemptyset(&action.sa_mask);
        action.sa_sigaction = faultDispatcher;
        // SA_ONSTACK runs the dispatcher on the alternate signal stack where the thread has one;
        // without SA_NODEFER the signal stays blocked during the dispatcher.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        struct sigaction previous;
        memset(&previous, 0, sizeof previous);
        // The table holds what was in force before, before the dispatcher can read it.
        if (::sigaction(kFaultSignals[i], nullptr, &previous) != 0) {
            if (error) *error = errno;
            all = false;
            // A failure leaves the other signals to be installed; error holds the errno of the
            // last failure and the result is false.
            continue;
        }
        // Stored and published before the dispatcher is installed, so its first fault finds the
        // previous action in copy 0.
        gActions[i][0] = previous;
        gActiveAction[i].store(0, std::memory_order_release);
        if (::sigaction(kFaultSignals[i], &action, nullptr) != 0) {
            if (error) *error = errno;
            all = false;
        }
    }
    return all;
}

bool faultDispatcherInstalled() noexcept {
    return gDispatcherInstalled.load(std::memory_order_acquire);
}

// Checks the kernel's current action, since other code may have installed a handler over the
// dispatcher since.
bool faultDispatcherOwns(int signal) noexcept {
    if (!faultDispatcherInstalled() || faultSignalIndex(signal) < 0) return false;
    ScopedErrno keep;
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == faultDispatcher;
}

// Acts like sigaction on the table instead of the kernel, returning the old action through current
// and storing next; false when the dispatcher no longer owns the signal.
bool faultSignalPathAction(int signal, const struct sigaction* next,
                           struct sigaction* current) noexcept {
    if (!faultDispatcherOwns(signal)) return false;
    const auto index = static_cast<std::size_t>(faultSignalIndex(signal));
    if (current) readAction(index, current);
    if (next) writeAction(index, *next);
    return true;
}

// Creates the pipe before claiming an entry; when all four entries are claimed the pipe is closed
// again and the error is ENOSPC.
bool allocateExceptionPort(ExceptionPort* port, int* error) noexcept {
    ScopedErrno keep;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        return false;
    }
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
        PortState& state = gPorts[i];
        bool expected = false;
        if (!state.claimed.compare_exchange_strong(expected, true)) continue;
        state.readFd = fds[0];
        state.writeFd = fds[1];
        state.owner = currentProcessId();
        state.receiver.store(0);
        // Published last, with release ordering, so portState never returns an entry with
        // descriptors still unset.
        state.open.store(true, std::memory_order_release);
        *port = static_cast<ExceptionPort>(i + 1);
        return true;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    if (error) *error = ENOSPC;
    return false;
}

// Closes the port to lookups before closing its descriptors, and frees the entry only after both
// are closed.
void deallocateExceptionPort(ExceptionPort port) noexcept {
    ScopedErrno keep;
    PortState* state = portState(port);
    if (!state) return;
    state->open.store(false, std::memory_order_release);
    ::close(state->readFd);
    ::close(state->writeFd);
    state->claimed.store(false, std::memory_order_release);
}

// The mask may hold only bits 1 to kExceptionTypeCount − 1; a null port clears the chosen kinds.
// Each kind's port is stored last, with release ordering.
bool setExceptionPorts(std::uint32_t mask, ExceptionPort port, std::uint32_t behavior,
                       std::uint32_t flavor) noexcept {
    if ((mask & ~kKnownMask) != 0) return false;
    if (port != kNullExceptionPort && !portState(port)) return false;
    for (std::size_t kind = 1; kind < kExceptionTypeCount; ++kind) {
        if (!(mask & (1u << kind))) continue;
        gRegistrations[kind].behavior.store(behavior);
        gRegistrations[kind].flavor.store(flavor);
        gRegistrations[kind].port.store(port, std::memory_order_release);
    }
    return true;
}

// Reports the registrations being replaced, one entry per distinct (port, behavior, flavor): kinds
// 1 and 3 on the same port and settings give one entry with mask 0b1010. Kinds with no port are
// left out; previous needs room for kExceptionTypeCount entries.
bool swapExceptionPorts(std::uint32_t mask, ExceptionPort port, std::uint32_t behavior,
                        std::uint32_t flavor, ExceptionPortEntry* previous,
                        std::uint32_t* previousCount) noexcept {
    if ((mask & ~kKnownMask) != 0) return false;
    if (port != kNullExceptionPort && !portState(port)) return false;
    std::uint32_t count = 0;
    for (std::size_t kind = 1; kind < kExceptionTypeCount; ++kind) {
        const std::uint32_t bit = 1u << kind;
        if (!(mask & bit)) continue;
        const ExceptionPort old = gRegistrations[kind].port.load(std::memory_order_acquire);
        if (old == kNullExceptionPort) continue;
        const std::uint32_t oldBehavior = gRegistrations[kind].behavior.load();
        const std::uint32_t oldFlavor = gRegistrations[kind].flavor.load();
        bool merged = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (previous[i].port == old && previous[i].behavior == oldBehavior &&
                previous[i].flavor == oldFlavor) {
                previous[i].mask |= bit;
                merged = true;
                break;
            }
        }
        if (!merged && count < kExceptionTypeCount) {
            previous[count++] = {bit, old, oldBehavior, oldFlavor};
        }
    }
    *previousCount = count;
    // The new registration goes through setExceptionPorts, which checks the mask and port again.
    return setExceptionPorts(mask, port, behavior, flavor);
}

// Marks the calling thread as the port's receiver before blocking; end of file or a short read
// gives EIO.
bool receiveExceptionMessage(ExceptionPort port, ExceptionMessage* message, int* error) noexcept {
    ScopedErrno keep;
    PortState* state = portState(port);
    if (!state) {
        if (error) *error = EBADF;
        return false;
    }
    state->receiver.store(currentThreadId(), std::memory_order_release);
    for (;;) {
        const ssize_t got = ::read(state->readFd, message, sizeof *message);
        if (got == static_cast<ssize_t>(sizeof *message)) return true;
        if (got < 0 && errno == EINTR) continue;
        if (error) *error = got < 0 ? errno : EIO;
        return false;
    }
}

// True only while the slot still waits for this very message: same generation and status kPending.
bool exceptionRequestWaiting(const ExceptionMessage& message) noexcept {
    if (message.replySlot >= kReplySlots) return false;
    const ReplySlot& slot = gReplySlots[message.replySlot];
    return slot.generation.load(std::memory_order_acquire) == message.replyGeneration &&
           slot.status.load(std::memory_order_acquire) == kPending;
}

// Succeeds only from kPending; a timed-out, freed or already answered slot gives false.
bool replyToException(const ExceptionMessage& message, int returnCode) noexcept {
    ScopedErrno keep;
    if (message.replySlot >= kReplySlots) return false;
    ReplySlot& slot = gReplySlots[message.replySlot];
    std::uint32_t expected = kPending;
    if (!slot.status.compare_exchange_strong(expected, kReplying)) return false;
    // The waiter cannot free the slot while it says kReplying; a newer waiter of the same slot
    // gets it back untouched.
    if (slot.generation.load(std::memory_order_acquire) != message.replyGeneration) {
        // Puts back the pending state for the newer waiter and wakes it, since it may have gone to
        // sleep while it saw kReplying.
        slot.status.store(kPending, std::memory_order_release);
        futex(&slot.status, FUTEX_WAKE_PRIVATE, 1, nullptr);
        return false;
    }
    slot.result.store(returnCode, std::memory_order_release);
    slot.status.store(kReplied, std::memory_order_release);
    // Wakes the single thread waiting on this slot; it reads the result and frees the slot.
    futex(&slot.status, FUTEX_WAKE_PRIVATE, 1, nullptr);
    return true;
}

std::uint32_t exceptionReplyTimeouts() noexcept {
    return gReplyTimeouts.load(std::memory_order_acquire);
}

// Each call takes a start record by fetch_add, so at most four calls are possible; the thread runs
// detached on the stack given.
bool startExceptionServerThread(void* stack, std::size_t size, const char* name,
                                void (*body)(void*), void* argument, int* error,
                                const char** failedStep) noexcept {
    ScopedErrno keep;
    const std::size_t index = gThreadStartCount.fetch_add(1);
    if (index >= kMaxPorts) {
        *error = EAGAIN;
        *failedStep = "pthread_create";
        return false;
    }
    ThreadStart& start = gThreadStarts[index];
    start.body = body;
    start.argument = argument;
    std::size_t length = 0;
    // Copies at most 15 characters and terminates: a 20-character name keeps its first 15; a null
    // name gives an empty one.
    while (name && name[length] != '\0' && length + 1 < sizeof start.name) {
        start.name[length] = name[length];
        ++length;
    }
    start.name[length] = '\0';

    pthread_attr_t attributes;
    int result = ::pthread_attr_init(&attributes);
    if (result != 0) {
        *error = result;
        *failedStep = "pthread_attr_init";
        return false;
    }
    const char* step = nullptr;
    if ((result = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED)) != 0) {
        step = "pthread_attr_setdetachstate";
    } else if ((result = ::pthread_attr_setstack(&attributes, stack, size)) != 0) {
        step = "pthread_attr_setstack";
    } else {
        pthread_t thread;
        if ((result = ::pthread_create(&thread, &attributes, threadTrampoline, &start)) != 0) {
            step = "pthread_create";
        }
    }
    ::pthread_attr_destroy(&attributes);
    if (step) {
        *error = result;
        *failedStep = step;
        return false;
    }
    return true;
}

}  // namespace platform::crash
