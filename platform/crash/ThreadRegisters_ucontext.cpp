/*
 * Fills a ThreadRegisters from the gregs array of a Linux x86-64 ucontext_t. Each general register
 * is copied into the slot its RegisterIndex names, and the packed selector word is split into cs,
 * gs and fs; kRegisterNames gives the matching labels in the same order.
 */
#include "platform/crash/ThreadRegisters.h"

#include <ucontext.h>

#include <cstring>

namespace platform::crash {

const char* const kRegisterNames[kRegisterCount] = {
    "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",     "r9", "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rflags", "cs", "fs", "gs"};

bool registersFromUserContext(const void* userContext, ThreadRegisters* registers) noexcept {
    // Zeroed before the null check, so a null context still leaves every slot defined.
    memset(registers, 0, sizeof *registers);
    if (!userContext) return false;
    const auto* context = static_cast<const ucontext_t*>(userContext);
    const greg_t* g = context->uc_mcontext.gregs;
    // greg_t is signed; converting to uint64_t keeps the bit pattern, so a value of -1 becomes
    // 0xffffffffffffffff.
    auto u = [](greg_t value) { return static_cast<std::uint64_t>(value); };
    std::uint64_t* v = registers->values;
    v[kRegRax] = u(g[REG_RAX]);
    v[kRegRbx] = u(g[REG_RBX]);
    v[kRegRcx] = u(g[REG_RCX]);
    v[kRegRdx] = u(g[REG_RDX]);
    v[kRegRdi] = u(g[REG_RDI]);
    v[kRegRsi] = u(g[REG_RSI]);
    v[kRegRbp] = u(g[REG_RBP]);
    v[kRegRsp] = u(g[REG_RSP]);
    v[kRegR8] = u(g[REG_R8]);
    v[kRegR9] = u(g[REG_R9]);
    v[kRegR10] = u(g[REG_R10]);
    v[kRegR11] = u(g[REG_R11]);
    v[kRegR12] = u(g[REG_R12]);
    v[kRegR13] = u(g[REG_R13]);
    v[kRegR14] = u(g[REG_R14]);
    v[kRegR15] = u(g[REG_R15]);
    v[kRegRip] = u(g[REG_RIP]);
    v[kRegRflags] = u(g[REG_EFL]);
    // The kernel packs four 16-bit selectors into one word: cs, gs, fs and the padding (or ss).
    const std::uint64_t selectors = u(g[REG_CSGSFS]);
    // Low 16 bits come first: a word of 0x0000000200010033 gives cs 0x33, gs 0x1 and fs 0x2.
    v[kRegCs] = selectors & 0xffff;
    v[kRegGs] = (selectors >> 16) & 0xffff;
    v[kRegFs] = (selectors >> 32) & 0xffff;
    return true;
}

}  // namespace platform::crash
