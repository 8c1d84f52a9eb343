/*
 * Wraps sigaction, sigprocmask and raw system calls for the crash handler. Each change or read of
 * an action first goes through faultSignalPathAction and reaches the kernel only when that call
 * declines, so a signal the fault dispatcher owns is handled in its table instead. A failure
 * returns false, with errno copied into the optional error by report. dieBySignal alone skips the
 * dispatcher: it resets the kernel disposition, unblocks the signal, raises it on this thread and
 * falls back to _exit.
 */
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/crash/ExceptionPorts.h"
#include "platform/crash/ScopedErrno.h"
#include "platform/crash/SignalActions.h"

namespace platform::crash {
namespace {

// Copies errno while it still holds the failing call's reason, so every failure path ends in a
// single return.
bool report(int* error) noexcept {
    if (error) *error = errno;
    return false;
}

}  // namespace

bool installSignalHandler(int signal, SignalHandler handler, struct sigaction* previous,
                          int extraFlags, int* error) noexcept {
    ScopedErrno keep;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | extraFlags;
    // A true answer means the dispatcher's table took the action, and the kernel's disposition is
    // left untouched.
    if (faultSignalPathAction(signal, &action, previous)) return true;
    if (::sigaction(signal, &action, previous) != 0) return report(error);
    return true;
}

bool restoreSignalAction(int signal, const struct sigaction& action, int* error) noexcept {
    ScopedErrno keep;
    if (faultSignalPathAction(signal, &action, nullptr)) return true;
    if (::sigaction(signal, &action, nullptr) != 0) return report(error);
    return true;
}

bool setDefaultSignalAction(int signal, int* error) noexcept {
    ScopedErrno keep;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    if (faultSignalPathAction(signal, &action, nullptr)) return true;
    if (::sigaction(signal, &action, nullptr) != 0) return report(error);
    return true;
}

bool actionHasHandler(const struct sigaction& action) noexcept {
    // With SA_SIGINFO the three-argument member is the one in use, so only its null test counts;
    // otherwise the one-argument handler is compared with the two special values.
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void* currentSignalHandler(int signal) noexcept {
    ScopedErrno keep;
    struct sigaction action;
    // The dispatcher's table is read first and the kernel only when it declines; a failed kernel
    // read gives null, exactly as SIG_DFL does.
    if (!faultSignalPathAction(signal, nullptr, &action) &&
        ::sigaction(signal, nullptr, &action) != 0) {
        return nullptr;
    }
    if (!actionHasHandler(action)) return nullptr;
    if (action.sa_flags & SA_SIGINFO) return reinterpret_cast<void*>(action.sa_sigaction);
    return reinterpret_cast<void*>(action.sa_handler);
}

bool readSignalHandler(int signal, void** handler, int* error) noexcept {
    ScopedErrno keep;
    struct sigaction action;
    if (!faultSignalPathAction(signal, nullptr, &action) &&
        ::sigaction(signal, nullptr, &action) != 0) {
        return report(error);
    }
    // Unlike currentSignalHandler, a null handler here with true always means SIG_DFL or SIG_IGN,
    // since an unreadable disposition has already returned false.
    if (!actionHasHandler(action)) {
        *handler = nullptr;
    } else if (action.sa_flags & SA_SIGINFO) {
        *handler = reinterpret_cast<void*>(action.sa_sigaction);
    } else {
        *handler = reinterpret_cast<void*>(action.sa_handler);
    }
    return true;
}

bool unblockAllSignals(int* error) noexcept {
    ScopedErrno keep;
    sigset_t none;
    sigemptyset(&none);
    // SIG_SETMASK with an empty set replaces the thread's whole mask rather than removing single
    // signals.
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return report(error);
    return true;
}

bool signalRefiresOnReturn(int signal, int code) noexcept {
    // A positive code is the kernel's own report of a fault; SI_USER, SI_TKILL, SI_QUEUE and
    // the rest are zero or negative.
    if (code <= 0) return false;
    // For example, SIGSEGV with SEGV_MAPERR (code 1) refires, while a SIGSEGV sent by kill carries
    // SI_USER (0) and does not.
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

pid_t currentThreadId() noexcept {
    ScopedErrno keep;
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

pid_t currentProcessId() noexcept {
    ScopedErrno keep;
    return static_cast<pid_t>(::syscall(SYS_getpid));
}

bool raiseOnThisThread(int signal) noexcept {
    ScopedErrno keep;
    // tgkill takes both ids, so the signal cannot reach a thread of another process that reuses
    // the same tid.
    return ::syscall(SYS_tgkill, currentProcessId(), currentThreadId(), signal) == 0;
}

void dieBySignal(int signal) noexcept {
    // The kernel's own default, past the fault dispatcher's table: nothing is to run any more.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    // Only this signal is unblocked. Without this step, a handler running with it blocked would
    // leave it pending and the process would live on.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Once unblocked, the signal arrives even inside its own handler, and a fatal default ends the
    // process before this call returns.
    raiseOnThisThread(signal);
    // Signals whose default is to be ignored, or a mask we could not change.
    ::_exit(128 + signal);
}

void exitImmediately(int status) noexcept {
    ::_exit(status);
}

unsigned scheduleAlarm(unsigned seconds) noexcept {
    ScopedErrno keep;
    return ::alarm(seconds);
}

}  // namespace platform::crash
