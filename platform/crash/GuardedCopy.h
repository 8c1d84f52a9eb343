#pragma once
// Copies from memory that may not be readable with plain loads, for the walks of a crash: a
// safe read by system call (SafeMemory.h) costs a microsecond or more, while a walk reads a
// stack and unwind tables a few bytes at a time. Here the copy is an ordinary load, and should
// it fault, the fault handler turns the fault into a false answer: a handler that may receive
// SIGSEGV or SIGBUS calls recoverGuardedCopyFault first and returns at once when it answers
// true.
//
// That holds only while such a handler receives the fault, so a copy is made only inside a
// GuardedCopies span: beginGuardedCopies checks that the actions in force for SIGSEGV and SIGBUS
// are handlers registered as recovering (registerRecoveringFaultHandler) and unblocks both on
// the calling thread (a fault of a blocked signal would end the process by its default action);
// endGuardedCopies puts the thread's mask back. Where the check fails (another handler was
// installed over ours, a sanitizer owns the signals, a processor without the copy) the span is
// inactive and the caller keeps to the safe reads.
//
// Safe in a signal handler: everything here but registerRecoveringFaultHandler (start-up).
// guardedCopy and recoverGuardedCopyFault do not touch errno; the span functions keep it.
// Thread: any; a span belongs to the thread that began it.

#include <signal.h>

#include <cstddef>

namespace platform::crash {

using RecoveringFaultHandler = void (*)(int signal, siginfo_t* info, void* userContext);

// Registers a handler that calls recoverGuardedCopyFault before anything else. False when the
// table of such handlers is full.
bool registerRecoveringFaultHandler(RecoveringFaultHandler handler) noexcept;

// Called first by a fault handler: when the fault is a load of guardedCopy (a SIGSEGV or SIGBUS
// the kernel raised at one of its instructions), makes that copy answer false when the handler
// returns, and answers true.
bool recoverGuardedCopyFault(int signal, const siginfo_t* info, void* userContext) noexcept;

struct GuardedCopies {
    bool active;
    bool maskChanged;
    sigset_t previousMask;
    unsigned systemCalls;  // made by begin and end (for a benchmark's account)
};

// Begins a span of guarded copies on the calling thread; false (and the span inactive) where
// they cannot be made.
bool beginGuardedCopies(GuardedCopies* span) noexcept;
void endGuardedCopies(GuardedCopies* span) noexcept;

// Copies size bytes from source to destination with plain loads; false when one faulted
// (destination may then hold part of the bytes). Only inside an active span.
bool guardedCopy(void* destination, const void* source, std::size_t size) noexcept;

}  // namespace platform::crash
