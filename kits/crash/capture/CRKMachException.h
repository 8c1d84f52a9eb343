#pragma once
// The exception server: it claims the process's exception ports for the hardware exceptions, so
// that a fault is seen before it becomes a signal and is recorded from a separate, healthy
// thread with a stack of its own. The server thread receives the exception message, gives back
// the previous exception ports and signal handlers, writes "mach_exception.crkrecord", runs
// CRKHandler for the faulting thread and replies; the faulting thread then meets the restored
// handlers, so the process dies as it would have without the kit.
//
// On Linux the ports are those of platform/crash/ExceptionPorts.h: a port is a pipe, a fault
// reaches it from the fault dispatcher that owns the hardware-fault signals, and the faulting
// thread waits in its signal handler for the reply (bounded). Faults that the dispatcher does
// not turn into messages (kill and raise, the server thread's own, a time-out) take the signal
// handlers of CRKSignal.h.
//
// Runs during a crash: CRKMachExceptionServer (the server thread, while it records),
// CRKMachExceptionUnregister and the look-ups. CRKMachExceptionInit is start-up work, run once
// by CRKContextInitialize after the signal handlers.
// Thread: any.

#include <cstdint>

// Exception masks, as the controller names the kinds it leaves to the signal path.
inline constexpr std::uint32_t CRKExcMaskBadAccess = 1u << 1;
inline constexpr std::uint32_t CRKExcMaskBadInstruction = 1u << 2;
inline constexpr std::uint32_t CRKExcMaskArithmetic = 1u << 3;
inline constexpr std::uint32_t CRKExcMaskBreakpoint = 1u << 6;
inline constexpr std::uint32_t CRKExcMaskCrash = 1u << 10;
inline constexpr std::uint32_t CRKExcMaskGuard = 1u << 12;

// The kinds the server claims (0x4E), with the guard kind from operating-system version code 1070
// on (0x104E).
inline constexpr std::uint32_t CRKMachExceptionClaimedMask =
    CRKExcMaskBadAccess | CRKExcMaskBadInstruction | CRKExcMaskArithmetic | CRKExcMaskBreakpoint;

// How the ports are registered: the default behaviour with 64-bit codes, no thread state.
inline constexpr std::uint32_t CRKExceptionBehaviorDefaultWithCodes = 0x80000001u;
inline constexpr std::uint32_t CRKThreadStateNone = 13;

// The thread's name (Linux shows its first 15 characters).
inline constexpr const char* CRKMachExceptionServerThreadName =
    "com.kitvendor.crashkit.mac.MachExceptionServer";

// The mask claimed for an operating-system version code, less excludedMask.
std::uint32_t CRKMachExceptionMaskToClaim(std::uint32_t excludedMask,
                                          int operatingSystemVersionCode) noexcept;

// Deletes the context's record, allocates the port, swaps the process's exception ports for the
// mask to it (saving the previous ones in the crash context) and starts the server thread on the
// context's server stack. False, after log lines, when any step failed: nothing is then
// registered, and faults take the signal handlers alone.
bool CRKMachExceptionInit(std::uint32_t excludedMask, int operatingSystemVersionCode) noexcept;

// Puts the previous exception ports back and sets the rest of the claimed mask to none. True
// when the rest could be cleared.
bool CRKMachExceptionUnregister() noexcept;

// The server thread's body.
void CRKMachExceptionServer(void* context) noexcept;

// The exception mask a handled signal corresponds to (SIGSEGV and SIGBUS: bad access, SIGILL,
// SIGFPE, SIGTRAP, SIGABRT and SIGSYS: crash), 0 for any other signal.
std::uint32_t CRKMachExceptionMaskForSignal(int signal) noexcept;

// The record's names: "EXC_BAD_ACCESS" and so on by exception kind, and the name of its first
// code; null where there is none.
const char* CRKMachExceptionName(int exception) noexcept;
const char* CRKMachExceptionCodeName(int exception, std::int64_t code) noexcept;
