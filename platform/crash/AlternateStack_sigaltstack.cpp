#include <errno.h>
#include <sys/mman.h>

#include "platform/crash/AlternateStack.h"
#include "platform/crash/GuardedMemory.h"
#include "platform/crash/ScopedErrno.h"

#include <atomic>

namespace platform::crash {
namespace {

// The mapping this floor made for the calling thread (guard page included), null when none.
// Initial-exec: read in a signal handler's neighbourhood, it must never be allocated lazily.
[[gnu::tls_model("initial-exec")]] thread_local char* tlsMapped = nullptr;
std::atomic<long> gInUse{0};

}  // namespace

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
    if (!protectNoAccess(memory, guard, error) ||
        !installAlternateStack(memory + guard, kAlternateStackSize, nullptr, error)) {
        unmapMemory(memory, guard + kAlternateStackSize);
        return false;
    }
    if (tlsMapped) {
        unmapMemory(tlsMapped, guard + kAlternateStackSize);  // ours, replaced by a smaller one
    } else {
        gInUse.fetch_add(1, std::memory_order_relaxed);
    }
    tlsMapped = memory;
    return true;
}

void releaseAlternateStackOfThisThread() noexcept {
    if (!tlsMapped) return;
    const std::size_t guard = pageSize();
    stack_t current{};
    if (!currentAlternateStack(&current) || (current.ss_flags & SS_ONSTACK)) return;
    if (!(current.ss_flags & SS_DISABLE) && current.ss_sp == tlsMapped + guard) {
        // The kernel must forget it before the memory goes, or a late signal would land in
        // whatever is mapped there next.
        ScopedErrno keep;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        if (::sigaltstack(&none, nullptr) != 0) return;
    }
    unmapMemory(tlsMapped, guard + kAlternateStackSize);
    tlsMapped = nullptr;
    gInUse.fetch_sub(1, std::memory_order_relaxed);
}

long alternateStacksInUse() noexcept {
    return gInUse.load(std::memory_order_relaxed);
}

}  // namespace platform::crash
