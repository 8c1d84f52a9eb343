#pragma once
// The x86-64 register set a crash record names for each thread, taken from a signal's user
// context (ucontext_t).
//
// Safe in a signal handler: everything here.
// Thread: any.

#include <cstddef>
#include <cstdint>

namespace platform::crash {

inline constexpr std::size_t kRegisterCount = 21;

// Indexes into ThreadRegisters::values, in the order records write them.
enum RegisterIndex : std::size_t {
    kRegRax, kRegRbx, kRegRcx, kRegRdx, kRegRdi, kRegRsi, kRegRbp, kRegRsp,
    kRegR8, kRegR9, kRegR10, kRegR11, kRegR12, kRegR13, kRegR14, kRegR15,
    kRegRip, kRegRflags, kRegCs, kRegFs, kRegGs,
};

// "rax" ... "gs", in record order.
extern const char* const kRegisterNames[kRegisterCount];

struct ThreadRegisters {
    std::uint64_t values[kRegisterCount];
};

// Copies the general registers of a ucontext_t; cs, gs and fs are the selectors packed into
// REG_CSGSFS. False (registers zeroed) for a null context.
bool registersFromUserContext(const void* userContext, ThreadRegisters* registers) noexcept;

}  // namespace platform::crash
