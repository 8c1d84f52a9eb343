#pragma once
// Exception ports: hardware faults reach a registered port, and a server thread that reads it,
// before they become signals, the way the kit's exception server expects a task's exception
// ports to work.
//
// Linux has no such thing, so this floor builds it over signals. It owns the process's handlers
// for the hardware-fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP): the one installed in
// the kernel is the fault dispatcher, and the actions that the kit's signal set-up and others
// ask for through SignalActions.h are kept in a table of its own (the "signal path"). A fault
// that the kernel raised (si_code > 0) becomes an exception message (kind and codes from the
// signal and si_code) written to the port registered for that kind of exception: a port is a
// pipe, read by its server thread. The faulting thread then waits for the reply, bounded by
// kExceptionReplyTimeoutNanoseconds; without a port, after a failure reply, after the time-out,
// for a fault of the port's own server thread, and for every signal sent by kill, raise or
// tgkill, the fault takes the signal path: the table's action runs as the kernel would have run
// it. A reply of success lets a fault that re-executes its instruction (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE) do so, meeting whatever ports and actions are in force by then; a trap goes on to the
// signal path.
//
// Safe in a signal handler: receiveExceptionMessage(), exceptionRequestWaiting(),
// replyToException(), setExceptionPorts(), swapExceptionPorts(), the queries and the dispatcher
// itself. installFaultDispatcher(), allocateExceptionPort() and startExceptionServerThread() are
// start-up work (they allocate nothing all the same). None changes errno.
// Thread: any; a port has one server thread.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::crash {

// A port's name; kNullExceptionPort is "none".
using ExceptionPort = std::uint32_t;
inline constexpr ExceptionPort kNullExceptionPort = 0;

// Exception kinds and their mask bits, numbered as the kit's records number them.
inline constexpr int kExceptionBadAccess = 1;
inline constexpr int kExceptionBadInstruction = 2;
inline constexpr int kExceptionArithmetic = 3;
inline constexpr int kExceptionBreakpoint = 6;
inline constexpr int kExceptionCrash = 10;
inline constexpr int kExceptionGuard = 12;
inline constexpr std::uint32_t kExceptionMaskBadAccess = 1u << kExceptionBadAccess;
inline constexpr std::uint32_t kExceptionMaskBadInstruction = 1u << kExceptionBadInstruction;
inline constexpr std::uint32_t kExceptionMaskArithmetic = 1u << kExceptionArithmetic;
inline constexpr std::uint32_t kExceptionMaskBreakpoint = 1u << kExceptionBreakpoint;
inline constexpr std::uint32_t kExceptionMaskCrash = 1u << kExceptionCrash;
inline constexpr std::uint32_t kExceptionMaskGuard = 1u << kExceptionGuard;
// Exception kinds 1 to 13 have a slot each; the mask bits of kinds beyond are refused.
inline constexpr std::size_t kExceptionTypeCount = 14;

// Codes of a bad access: the address was not mapped, it was mapped without the access asked
// for, or the object behind a mapping could not be read (SIGBUS), or the processor refused the
// address outright (a general-protection fault, e.g. a non-canonical address).
inline constexpr std::int64_t kCodeInvalidAddress = 1;
inline constexpr std::int64_t kCodeProtectionFailure = 2;
inline constexpr std::int64_t kCodeMemoryError = 10;
inline constexpr std::int64_t kCodeGeneralProtection = 13;
// Codes of an arithmetic exception: integer division, integer overflow, a floating-point
// (SSE) exception.
inline constexpr std::int64_t kCodeDivide = 1;
inline constexpr std::int64_t kCodeOverflow = 2;
inline constexpr std::int64_t kCodeFloatingPoint = 8;
// The code of a bad instruction: an invalid opcode.
inline constexpr std::int64_t kCodeInvalidOpcode = 1;
// Codes of a breakpoint: the x86 trap numbers of a single step and of int3.
inline constexpr std::int64_t kCodeSingleStep = 1;
inline constexpr std::int64_t kCodeBreakpointTrap = 3;

// How long a faulting thread waits for its reply before it takes the signal path.
inline constexpr std::uint64_t kExceptionReplyTimeoutNanoseconds = 5'000'000'000;

// What a fault becomes: its kind and its two codes.
struct FaultException {
    int exception;
    std::int64_t codes[2];
};

// The exception a hardware-fault signal with this si_code and fault address is, as the
// dispatcher builds it. False for signals sent by kill, raise and tgkill (si_code <= 0) and for
// signals that are not hardware faults.
bool exceptionForFault(int signal, int code, std::uint64_t address,
                       FaultException* exception) noexcept;

// One request, as the server thread reads it. task is the process id of the process that
// faulted, thread its kernel thread id, userContext its ucontext_t (the thread waits inside its
// fault handler, so the context stays valid until the reply or the time-out).
struct ExceptionMessage {
    std::uint32_t identifier;
    int exception;
    std::uint32_t codeCount;
    std::int64_t codes[2];
    int signal;  // the signal the fault arrived as
    pid_t task;
    pid_t thread;
    const void* userContext;
    std::uint32_t replySlot;
    std::uint32_t replyGeneration;
};

// One entry of the exception ports of the process: the port of the kinds in mask, with the
// behaviour and flavour it was registered with.
struct ExceptionPortEntry {
    std::uint32_t mask;
    ExceptionPort port;
    std::uint32_t behavior;
    std::uint32_t flavor;
};

// Takes over the hardware-fault signals: the actions in force now move into the dispatcher's
// table, and the dispatcher becomes the kernel's handler of each. False (reason in error) when
// a signal could not be taken over; the ones taken stay taken. Once per process.
bool installFaultDispatcher(int* error = nullptr) noexcept;
bool faultDispatcherInstalled() noexcept;

// Whether the dispatcher is the kernel's handler of signal now, i.e. whether SignalActions.h
// reads and writes the table for it (someone who called sigaction() directly after us owns it).
bool faultDispatcherOwns(int signal) noexcept;

// The table's action of an owned signal: read (current may be null) and replace (next may be
// null). False when the dispatcher does not own signal.
bool faultSignalPathAction(int signal, const struct sigaction* next,
                           struct sigaction* current) noexcept;

// A new port: a pipe, owned by this process (a forked child's faults never reach it). False,
// reason in error, when no pipe can be made or every port is taken.
bool allocateExceptionPort(ExceptionPort* port, int* error = nullptr) noexcept;
void deallocateExceptionPort(ExceptionPort port) noexcept;

// Makes port the exception port of every kind in mask, answering the entries in force before
// (one per distinct port other than none, at most kExceptionTypeCount) in previous. False for a
// mask with unknown bits or an unknown port; nothing changes then.
bool swapExceptionPorts(std::uint32_t mask, ExceptionPort port, std::uint32_t behavior,
                        std::uint32_t flavor, ExceptionPortEntry* previous,
                        std::uint32_t* previousCount) noexcept;
bool setExceptionPorts(std::uint32_t mask, ExceptionPort port, std::uint32_t behavior,
                       std::uint32_t flavor) noexcept;

// Waits for the next request on port; the calling thread becomes the port's server thread,
// whose own faults never reach the port. False (reason in error) when the port is unknown or
// the pipe fails; a signal that interrupts the wait does not end it.
bool receiveExceptionMessage(ExceptionPort port, ExceptionMessage* message,
                             int* error = nullptr) noexcept;

// Whether the thread of message still waits for its reply (false once it has given up).
bool exceptionRequestWaiting(const ExceptionMessage& message) noexcept;

// Answers message with returnCode (0 success; anything else sends the fault on to the signal
// path). False when its thread no longer waits.
bool replyToException(const ExceptionMessage& message, int returnCode) noexcept;

// How many faulting threads gave up waiting for a reply in this process.
std::uint32_t exceptionReplyTimeouts() noexcept;

// Starts a detached thread named name running body(argument) on [stack, stack + size). False
// when it could not be started; failedStep then names the call that failed
// ("pthread_attr_init", "pthread_attr_setdetachstate", "pthread_attr_setstack" or
// "pthread_create") and error its reason.
bool startExceptionServerThread(void* stack, std::size_t size, const char* name,
                                void (*body)(void*), void* argument, int* error,
                                const char** failedStep) noexcept;

}  // namespace platform::crash
