/*
 * Fills MachineRegisters from two sources and tests return addresses. One source is a live
 * ucontext_t handed to a signal handler. The other is a signal frame on a stack, read through
 * readMemory(). Both sources go through one shared copy from the greg_t array, so the field
 * mapping lives in one place. isSignalReturn() lets a stack walk recognise a return address that
 * lands in the signal trampoline. registersFromSignalFrame() then recovers the interrupted code's
 * registers from the frame above it.
 */
#include <signal.h>
#include <sys/ucontext.h>

#include "platform/crash/MachineContext.h"
#include "platform/crash/SafeMemory.h"

namespace platform::crash {

// Must stay in the field order of MachineRegisters, since records pair each name with the field at
// the same index.
const char* const kMachineRegisterNames[kMachineRegisterCount] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp",    "rsp", "r8", "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs",  "fs", "gs"};

namespace {

void fromGeneralRegisters(const greg_t* g, MachineRegisters* r) noexcept {
    // greg_t is a signed type; the cast keeps the bit pattern, so negative values become large
    // unsigned ones.
    const auto u = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
    r->rax = u(REG_RAX);
    r->rbx = u(REG_RBX);
    r->rcx = u(REG_RCX);
    r->rdx = u(REG_RDX);
    r->rdi = u(REG_RDI);
    r->rsi = u(REG_RSI);
    r->rbp = u(REG_RBP);
    r->rsp = u(REG_RSP);
    r->r8 = u(REG_R8);
    r->r9 = u(REG_R9);
    r->r10 = u(REG_R10);
    r->r11 = u(REG_R11);
    r->r12 = u(REG_R12);
    r->r13 = u(REG_R13);
    r->r14 = u(REG_R14);
    r->r15 = u(REG_R15);
    r->rip = u(REG_RIP);
    r->rflags = u(REG_EFL);
    // REG_CSGSFS packs three 16-bit selectors: cs in bits 0-15, gs in 16-31, fs in 32-47.
    const std::uint64_t selectors = u(REG_CSGSFS);
    // For example, selectors 0x0000000300020001 gives cs 1, gs 2 and fs 3.
    r->cs = selectors & 0xffff;
    r->gs = (selectors >> 16) & 0xffff;
    r->fs = (selectors >> 32) & 0xffff;
}

}  // namespace

bool registersFromSignalContext(const void* ucontext, MachineRegisters* registers) noexcept {
    if (!ucontext || !registers) return false;
    const auto* context = static_cast<const ucontext_t*>(ucontext);
    fromGeneralRegisters(context->uc_mcontext.gregs, registers);
    return true;
}

bool isSignalReturnCode(const unsigned char* bytes) noexcept {
    // glibc's __restore_rt on x86-64: mov $__NR_rt_sigreturn (15), %rax; syscall.
    static constexpr unsigned char kRestoreRt[kSignalReturnCodeSize] = {
        0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    // A null pointer answers false rather than being dereferenced.
    if (!bytes) return false;
    for (std::size_t i = 0; i < kSignalReturnCodeSize; ++i) {
        if (bytes[i] != kRestoreRt[i]) return false;
    }
    return true;
}

bool isSignalReturn(std::uintptr_t code) noexcept {
    unsigned char bytes[kSignalReturnCodeSize];
    // Addresses below 4096 answer false without any read being tried. Otherwise the 9 bytes are
    // copied through readMemory(), so an unmapped address fails instead of faulting.
    if (code < 4096 || !readMemory(reinterpret_cast<const void*>(code), bytes, sizeof bytes)) {
        return false;
    }
    return isSignalReturnCode(bytes);
}

bool registersFromSignalFrame(std::uintptr_t stackPointer, MachineRegisters* registers) noexcept {
    // stackPointer is taken as the start of the ucontext_t in the frame. Values below 4096 and a
    // null output answer false.
    if (stackPointer < 4096 || !registers) return false;
    // The kernel's rt_sigframe is the handler's return address followed by a ucontext_t; only
    // its general registers are needed, so only they are read.
    greg_t general[NGREG];
    // The offset of gregs inside ucontext_t locates the registers in the frame. Only those NGREG
    // words are copied, not the whole context.
    const std::uintptr_t at = stackPointer + offsetof(ucontext_t, uc_mcontext.gregs);
    if (!readMemory(reinterpret_cast<const void*>(at), general, sizeof general)) return false;
    fromGeneralRegisters(general, registers);
    return true;
}

}  // namespace platform::crash
