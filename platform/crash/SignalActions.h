#pragma once
// Signal dispositions, masks and the ways a crash handler ends the process: installing a handler
// (SA_SIGINFO | SA_ONSTACK, so it runs on the thread's alternate stack even after a stack
// overflow), putting a saved action back, and raising a signal again so the process dies the
// way it would have without us.
//
// While the fault dispatcher (ExceptionPorts.h) owns a hardware-fault signal, installing,
// restoring, resetting and reading its action work on the dispatcher's table (the action the
// dispatcher runs when a fault takes the signal path), not on the kernel's disposition.
//
// Safe in a signal handler: every function here (sigaction, sigprocmask, tgkill, alarm and
// _exit are async-signal-safe). None changes errno; a reason comes back through error.
// Thread: any.

#include <signal.h>
#include <sys/types.h>

namespace platform::crash {

using SignalHandler = void (*)(int signal, siginfo_t* info, void* userContext);

// Installs handler for signal with an empty mask and SA_SIGINFO | SA_ONSTACK | extraFlags; the
// action in force before is copied to previous when it is not null.
bool installSignalHandler(int signal, SignalHandler handler, struct sigaction* previous,
                          int extraFlags = 0, int* error = nullptr) noexcept;

// Puts a saved action back as it was.
bool restoreSignalAction(int signal, const struct sigaction& action, int* error = nullptr) noexcept;

// The default action, empty mask, no flags.
bool setDefaultSignalAction(int signal, int* error = nullptr) noexcept;

// The handler function installed for signal now (either form of the union), null for the
// default and ignore dispositions or when it cannot be read.
void* currentSignalHandler(int signal) noexcept;

// The same, telling a disposition that cannot be read (false, reason in error) from the default
// and ignore dispositions (true, handler null).
bool readSignalHandler(int signal, void** handler, int* error = nullptr) noexcept;

// Whether action names a function (not SIG_DFL or SIG_IGN).
bool actionHasHandler(const struct sigaction& action) noexcept;

// Unblocks every signal on the calling thread.
bool unblockAllSignals(int* error = nullptr) noexcept;

// Whether returning from a handler of this signal re-executes the faulting instruction, so that
// the restored action runs without raising it again: a kernel-raised SIGSEGV, SIGBUS, SIGILL or
// SIGFPE. Traps, seccomp's SIGSYS and everything sent by kill, raise, abort or tgkill do not.
bool signalRefiresOnReturn(int signal, int code) noexcept;

// Sends signal to the calling thread (tgkill). Inside a handler of that signal it stays pending
// until the handler returns, and then meets whatever action is in force.
bool raiseOnThisThread(int signal) noexcept;

// Ends the process by signal now: default action, signal unblocked, raised on this thread; if
// the process is somehow still alive, _exit(128 + signal).
[[noreturn]] void dieBySignal(int signal) noexcept;

// _exit: no atexit handlers, no stdio flush, nothing that a crashed heap could trip over.
[[noreturn]] void exitImmediately(int status) noexcept;

// alarm(2): SIGALRM after seconds (0 cancels); answers the seconds left of an earlier alarm.
unsigned scheduleAlarm(unsigned seconds) noexcept;

// The kernel's thread id of the calling thread and the process id (raw system calls: no cached
// value that a fork could leave stale).
pid_t currentThreadId() noexcept;
pid_t currentProcessId() noexcept;

}  // namespace platform::crash
