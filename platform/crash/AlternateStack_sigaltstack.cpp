#include <errno.h>
#include <sys/mman.h>

#include "platform/crash/AlternateStack.h"
#include "platform/crash/GuardedMemory.h"
#include "platform/crash/ScopedErrno.h"

namespace platform::crash {

bool installAlternateStack(void* base, std::size_t size, stack_t* previous, int* error) noexcept {
    ScopedErrno keep;
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, previous) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

bool restoreAlternateStack(const stack_t& previous, int* error) noexcept {
    ScopedErrno keep;
    stack_t stack = previous;
    stack.ss_flags &= ~SS_ONSTACK;
    if (::sigaltstack(&stack, nullptr) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

bool currentAlternateStack(stack_t* stack) noexcept {
    ScopedErrno keep;
    return stack && ::sigaltstack(nullptr, stack) == 0;
}

bool installAlternateStackForThisThread(int* error) noexcept {
    stack_t current{};
    if (currentAlternateStack(&current) && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAlternateStackSize) {
        return true;
    }
    // A guard page below the stack: a handler that overflows it faults instead of writing over
    // whatever mapping lies beneath.
    const std::size_t guard = pageSize();
    auto* memory = static_cast<char*>(mapMemory(guard + kAlternateStackSize, error));
    if (!memory) return false;
    if (!protectNoAccess(memory, guard, error)) return false;
    return installAlternateStack(memory + guard, kAlternateStackSize, nullptr, error);
}

}  // namespace platform::crash
