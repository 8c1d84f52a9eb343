#pragma once
// Alternate signal stacks: a handler installed with SA_ONSTACK runs there, so a thread that
// overflowed its own stack can still be recorded. Every thread that may crash needs its own;
// the kernel keeps one per thread.
//
// Safe in a signal handler: installAlternateStack() and currentAlternateStack(). The
// ForThisThread form maps memory and is start-up work (allocation-free all the same).
// None changes errno.
// Thread: each call concerns the calling thread only.

#include <signal.h>

#include <cstddef>

namespace platform::crash {

// The size of the stacks this floor maps for threads, and the least a caller's memory may be.
inline constexpr std::size_t kAlternateStackSize = 64 * 1024;

// Makes [base, base + size) the calling thread's alternate stack; the description in force
// before is copied to previous when it is not null.
bool installAlternateStack(void* base, std::size_t size, stack_t* previous = nullptr,
                           int* error = nullptr) noexcept;

// Puts a saved description back. Refused (EPERM) while the thread runs on its alternate stack.
bool restoreAlternateStack(const stack_t& previous, int* error = nullptr) noexcept;

// The calling thread's description; false when it cannot be read.
bool currentAlternateStack(stack_t* stack) noexcept;

// Gives the calling thread an alternate stack of kAlternateStackSize bytes below a guard page,
// unless it has one already. The memory stays until releaseAlternateStackOfThisThread(), or for
// the life of the process: a handler may run on it until the process ends.
bool installAlternateStackForThisThread(int* error = nullptr) noexcept;

// Takes back the stack installForThisThread() gave the calling thread: the thread is left with
// none, and the memory is unmapped. Nothing when this floor gave it none (another stack in force
// stays), or while a handler runs on it. For a thread about to end.
void releaseAlternateStackOfThisThread() noexcept;

// How many stacks installAlternateStackForThisThread() has mapped and not yet taken back.
long alternateStacksInUse() noexcept;

}  // namespace platform::crash
