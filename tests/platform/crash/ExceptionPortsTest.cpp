// Exception ports over the fault signals: what each kind of fault becomes, the port table, and
// the dispatcher's road for real faults. The dispatcher takes over the process's fault signals
// for good, so every case that installs it runs in a forked child that answers through its exit
// status (an alarm bounds it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/crash/ExceptionPorts.h"
#include "platform/crash/SignalActions.h"

namespace {

using namespace platform::crash;

constexpr std::uint32_t kBehavior = 0x80000001u;
constexpr std::uint32_t kFlavor = 13;

struct ChildEnd {
    int exitCode = -1;  // -1 when it died by a signal
    int signal = 0;
};

template <class Body>
ChildEnd runInChild(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        ::_exit(body());
    }
    ChildEnd end;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return end;
    if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

struct FaultCase {
    int signal;
    int code;
    bool exception;  // false: no exception (a signal that was sent, or no fault at all)
    int kind;
    std::int64_t code0;
    bool carriesAddress;
};

TEST(ExceptionForFaultTest, MapsEachKernelFaultToItsKindAndCodes) {
    const FaultCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, true, kExceptionBadAccess, kCodeInvalidAddress, true},
        {SIGSEGV, SEGV_ACCERR, true, kExceptionBadAccess, kCodeProtectionFailure, true},
        {SIGSEGV, SI_KERNEL, true, kExceptionBadAccess, kCodeGeneralProtection, false},
        {SIGBUS, BUS_ADRERR, true, kExceptionBadAccess, kCodeMemoryError, true},
        {SIGILL, ILL_ILLOPN, true, kExceptionBadInstruction, kCodeInvalidOpcode, false},
        {SIGFPE, FPE_INTDIV, true, kExceptionArithmetic, kCodeDivide, false},
        {SIGFPE, FPE_INTOVF, true, kExceptionArithmetic, kCodeOverflow, false},
        {SIGFPE, FPE_FLTDIV, true, kExceptionArithmetic, kCodeFloatingPoint, false},
        {SIGTRAP, SI_KERNEL, true, kExceptionBreakpoint, kCodeBreakpointTrap, false},
        {SIGTRAP, TRAP_BRKPT, true, kExceptionBreakpoint, kCodeBreakpointTrap, false},
        {SIGTRAP, TRAP_TRACE, true, kExceptionBreakpoint, kCodeSingleStep, false},
        // Sent, not raised by the processor: kill, tgkill, sigqueue.
        {SIGSEGV, SI_USER, false, 0, 0, false},
        {SIGSEGV, SI_TKILL, false, 0, 0, false},
        {SIGFPE, SI_QUEUE, false, 0, 0, false},
        // Not a hardware fault at all.
        {SIGABRT, 1, false, 0, 0, false},
        {SIGSYS, 1, false, 0, 0, false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signal << " code " << c.code);
        FaultException exception{-1, {-1, -1}};
        ASSERT_EQ(exceptionForFault(c.signal, c.code, 0x1234, &exception), c.exception);
        if (!c.exception) continue;
        EXPECT_EQ(exception.exception, c.kind);
        EXPECT_EQ(exception.codes[0], c.code0);
        EXPECT_EQ(exception.codes[1], c.carriesAddress ? 0x1234 : 0);
    }
}

TEST(ExceptionPortsTest, SwappingAnswersThePreviousPortsOnePerDistinctPort) {
    const ChildEnd end = runInChild([] {
        ExceptionPort a = 0, b = 0, c = 0;
        if (!allocateExceptionPort(&a) || !allocateExceptionPort(&b) ||
            !allocateExceptionPort(&c)) {
            return 1;
        }
        if (!setExceptionPorts(kExceptionMaskBadAccess | kExceptionMaskArithmetic, a, kBehavior,
                               kFlavor) ||
            !setExceptionPorts(kExceptionMaskBreakpoint, b, kBehavior, kFlavor)) {
            return 2;
        }
        ExceptionPortEntry previous[kExceptionTypeCount];
        std::uint32_t count = 99;
        const std::uint32_t all = kExceptionMaskBadAccess | kExceptionMaskArithmetic |
                                  kExceptionMaskBreakpoint | kExceptionMaskBadInstruction;
        if (!swapExceptionPorts(all, c, kBehavior, kFlavor, previous, &count)) return 3;
        // The kind that had no port is not listed; the two that shared one are merged.
        if (count != 2) return 4;
        if (previous[0].port != a ||
            previous[0].mask != (kExceptionMaskBadAccess | kExceptionMaskArithmetic)) {
            return 5;
        }
        if (previous[1].port != b || previous[1].mask != kExceptionMaskBreakpoint) return 6;
        if (previous[1].behavior != kBehavior || previous[1].flavor != kFlavor) return 7;
        // Swapping again answers the one port now in force.
        if (!swapExceptionPorts(all, kNullExceptionPort, kBehavior, kFlavor, previous, &count) ||
            count != 1 || previous[0].port != c || previous[0].mask != all) {
            return 8;
        }
        // Unknown kinds and unknown ports change nothing.
        if (setExceptionPorts(1u << 20, a, kBehavior, kFlavor)) return 9;
        if (setExceptionPorts(1u, a, kBehavior, kFlavor)) return 10;
        if (setExceptionPorts(kExceptionMaskBadAccess, 77, kBehavior, kFlavor)) return 11;
        if (!swapExceptionPorts(all, kNullExceptionPort, kBehavior, kFlavor, previous, &count) ||
            count != 0) {
            return 12;
        }
        deallocateExceptionPort(a);
        if (setExceptionPorts(kExceptionMaskBadAccess, a, kBehavior, kFlavor)) return 13;
        return 0;
    });
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;
}

// What the child's server thread saw and what the signal path saw, in the child's own memory.
std::atomic<int> gMessages{0};
std::atomic<int> gServerCheck{0};
std::atomic<int> gReplyCode{0};
std::atomic<bool> gUnregisterBeforeReply{true};
std::atomic<pid_t> gFaultingThread{0};
std::atomic<int> gSignalPathRuns{0};
volatile char* volatile gFaultAddress = reinterpret_cast<volatile char*>(0x40);
volatile char gSink = 0;

void serve(ExceptionPort port) {
    for (;;) {
        ExceptionMessage message{};
        if (!receiveExceptionMessage(port, &message)) return;
        gMessages.fetch_add(1);
        int check = 0;
        if (message.exception != kExceptionBadAccess) check = 1;
        if (message.codeCount != 2 || message.codes[0] != kCodeInvalidAddress ||
            message.codes[1] != 0x40) {
            check = 2;
        }
        if (message.task != ::getpid() || message.thread != gFaultingThread.load()) check = 3;
        if (message.signal != SIGSEGV || message.userContext == nullptr) check = 4;
        if (!exceptionRequestWaiting(message)) check = 5;
        gServerCheck.store(check);
        if (gUnregisterBeforeReply.load()) {
            setExceptionPorts(kExceptionMaskBadAccess, kNullExceptionPort, kBehavior, kFlavor);
        }
        if (!replyToException(message, gReplyCode.load())) gServerCheck.store(6);
        // Answered once: a second reply finds nobody waiting.
        if (replyToException(message, 0) || exceptionRequestWaiting(message)) gServerCheck.store(7);
    }
}

void signalPath(int, siginfo_t* info, void*) {
    gSignalPathRuns.fetch_add(1);
    int status = 20 + gServerCheck.load();
    if (gServerCheck.load() == 0) {
        // The fault reached the server exactly once, unless it was sent by kill.
        const int expected = info->si_code > 0 ? 1 : 0;
        status = gMessages.load() == expected ? 0 : 30 + gMessages.load();
    }
    ::_exit(status);
}

// A child with the dispatcher, a port for bad accesses served by a thread, and signalPath as the
// table's SIGSEGV action.
int startServedChild() {
    if (!installFaultDispatcher()) return 10;
    if (!faultDispatcherOwns(SIGSEGV) || faultDispatcherOwns(SIGABRT)) return 11;
    if (!installSignalHandler(SIGSEGV, signalPath, nullptr)) return 12;
    // The kernel still runs the dispatcher; the table holds ours.
    if (currentSignalHandler(SIGSEGV) != reinterpret_cast<void*>(signalPath)) return 13;
    if (!faultDispatcherOwns(SIGSEGV)) return 14;
    ExceptionPort port = 0;
    if (!allocateExceptionPort(&port)) return 15;
    ExceptionPortEntry previous[kExceptionTypeCount];
    std::uint32_t count = 0;
    if (!swapExceptionPorts(kExceptionMaskBadAccess, port, kBehavior, kFlavor, previous, &count)) {
        return 16;
    }
    std::thread(serve, port).detach();
    gFaultingThread.store(currentThreadId());
    return 0;
}

TEST(FaultDispatcherTest, AFaultReachesTheServerFirstAndThenTheSignalPath) {
    // Success: the fault runs again and meets the table's action once the port is gone.
    ChildEnd end = runInChild([] {
        if (const int failed = startServedChild()) return failed;
        gSink = *gFaultAddress;
        return 99;
    });
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;

    // Failure: straight on to the signal path, the port still registered.
    end = runInChild([] {
        gReplyCode.store(5);
        gUnregisterBeforeReply.store(false);
        if (const int failed = startServedChild()) return failed;
        gSink = *gFaultAddress;
        return 99;
    });
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;

    // Sent by kill: the signal path only, the server hears nothing.
    end = runInChild([] {
        if (const int failed = startServedChild()) return failed;
        ::kill(::getpid(), SIGSEGV);
        return 99;
    });
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;
}

TEST(FaultDispatcherTest, TheDefaultActionEndsTheProcessAsTheKernelWould) {
    // Faults with no port and the table's default action: the process dies by the fault's own
    // signal, whether the fault runs again (a bad access) or not (a trap).
    ChildEnd end = runInChild([] {
        if (!installFaultDispatcher()) return 10;
        gSink = *gFaultAddress;
        return 99;
    });
    EXPECT_EQ(end.signal, SIGSEGV) << "exit " << end.exitCode;

    end = runInChild([] {
        if (!installFaultDispatcher()) return 10;
        asm volatile("int3");
        return 99;
    });
    EXPECT_EQ(end.signal, SIGTRAP) << "exit " << end.exitCode;

    // An action put back through SignalActions.h (here the default again) lands in the table.
    end = runInChild([] {
        if (!installFaultDispatcher()) return 10;
        struct sigaction previous {};
        if (!installSignalHandler(SIGFPE, signalPath, &previous)) return 11;
        if (!restoreSignalAction(SIGFPE, previous)) return 12;
        if (currentSignalHandler(SIGFPE) != nullptr || !faultDispatcherOwns(SIGFPE)) return 13;
        ::kill(::getpid(), SIGFPE);
        return 99;
    });
    EXPECT_EQ(end.signal, SIGFPE) << "exit " << end.exitCode;
}

}  // namespace
