#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>

#include "platform/crash/GuardedCopy.h"
#include "platform/crash/ScopedErrno.h"

#if defined(__x86_64__)
// The copy, written out so that its only instructions that can fault lie between two known
// labels, with no stack of its own: a fault there resumes at orvane_guarded_copy_fault, which
// answers false to the caller. Words first, then the bytes left: a walk's reads are a stack word,
// a table entry, a window of saved registers, or single bytes of call-frame instructions.
asm(R"(
    .text
    .p2align 4
    .globl orvane_guarded_copy
    .hidden orvane_guarded_copy
    .type orvane_guarded_copy, @function
orvane_guarded_copy:
    .cfi_startproc
    .globl orvane_guarded_copy_loads
    .hidden orvane_guarded_copy_loads
orvane_guarded_copy_loads:
    cmpq $8, %rdx
    jb 2f
1:
    movq (%rsi), %rax
    movq %rax, (%rdi)
    addq $8, %rsi
    addq $8, %rdi
    subq $8, %rdx
    cmpq $8, %rdx
    jae 1b
2:
    testq %rdx, %rdx
    jz 4f
3:
    movzbl (%rsi), %eax
    movb %al, (%rdi)
    incq %rsi
    incq %rdi
    decq %rdx
    jnz 3b
4:
    .globl orvane_guarded_copy_loads_end
    .hidden orvane_guarded_copy_loads_end
orvane_guarded_copy_loads_end:
    movl $1, %eax
    ret
    .globl orvane_guarded_copy_fault
    .hidden orvane_guarded_copy_fault
orvane_guarded_copy_fault:
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size orvane_guarded_copy, .-orvane_guarded_copy
)");

extern "C" {
bool orvane_guarded_copy(void* destination, const void* source, std::size_t size) noexcept;
extern const char orvane_guarded_copy_loads[];
extern const char orvane_guarded_copy_loads_end[];
extern const char orvane_guarded_copy_fault[];
}
#endif

namespace platform::crash {
namespace {

constexpr std::size_t kMostRecoveringHandlers = 4;
std::atomic<RecoveringFaultHandler> gRecovering[kMostRecoveringHandlers];

bool recovers(const struct sigaction& action) noexcept {
    if ((action.sa_flags & SA_SIGINFO) == 0 || action.sa_sigaction == nullptr) return false;
    for (const auto& slot : gRecovering) {
        if (slot.load(std::memory_order_acquire) == action.sa_sigaction) return true;
    }
    return false;
}

}  // namespace

bool registerRecoveringFaultHandler(RecoveringFaultHandler handler) noexcept {
    if (!handler) return false;
    for (auto& slot : gRecovering) {
        RecoveringFaultHandler expected = nullptr;
        if (slot.load(std::memory_order_acquire) == handler) return true;
        if (slot.compare_exchange_strong(expected, handler, std::memory_order_acq_rel)) {
            return true;
        }
        if (expected == handler) return true;
    }
    return false;
}

bool recoverGuardedCopyFault(int signal, const siginfo_t* info, void* userContext) noexcept {
#if defined(__x86_64__)
    if (signal != SIGSEGV && signal != SIGBUS) return false;
    if (reinterpret_cast<std::uintptr_t>(info) < 4096 ||
        reinterpret_cast<std::uintptr_t>(userContext) < 4096) {
        return false;
    }
    // Only a fault the kernel raised at the copy's own loads: the same signal sent by kill or
    // tgkill to a thread that happens to stand there is a real one.
    if (info->si_code <= 0) return false;
    auto* context = static_cast<ucontext_t*>(userContext);
    const auto at = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
    if (at < reinterpret_cast<std::uintptr_t>(orvane_guarded_copy_loads) ||
        at >= reinterpret_cast<std::uintptr_t>(orvane_guarded_copy_loads_end)) {
        return false;
    }
    context->uc_mcontext.gregs[REG_RIP] =
        static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(orvane_guarded_copy_fault));
    return true;
#else
    (void)signal;
    (void)info;
    (void)userContext;
    return false;
#endif
}

bool beginGuardedCopies(GuardedCopies* span) noexcept {
    if (!span) return false;
    span->active = false;
    span->maskChanged = false;
    span->systemCalls = 0;
    sigemptyset(&span->previousMask);
#if defined(__x86_64__)
    ScopedErrno keep;
    for (const int signal : {SIGSEGV, SIGBUS}) {
        struct sigaction current;
        ++span->systemCalls;
        if (::sigaction(signal, nullptr, &current) != 0 || !recovers(current)) return false;
    }
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    ++span->systemCalls;
    if (::sigprocmask(SIG_UNBLOCK, &faults, &span->previousMask) != 0) return false;
    span->maskChanged = sigismember(&span->previousMask, SIGSEGV) == 1 ||
                        sigismember(&span->previousMask, SIGBUS) == 1;
    span->active = true;
    return true;
#else
    return false;
#endif
}

void endGuardedCopies(GuardedCopies* span) noexcept {
    if (!span || !span->active) return;
    span->active = false;
    if (!span->maskChanged) return;
    ScopedErrno keep;
    ++span->systemCalls;
    ::sigprocmask(SIG_SETMASK, &span->previousMask, nullptr);
}

bool guardedCopy(void* destination, const void* source, std::size_t size) noexcept {
#if defined(__x86_64__)
    if (size == 0) return true;
    return orvane_guarded_copy(destination, source, size);
#else
    (void)destination;
    (void)source;
    (void)size;
    return false;
#endif
}

}  // namespace platform::crash
