#pragma once
// The general registers of a thread as the crash records name them, and where to find them: in
// the context the kernel hands a signal handler, and in the frame the kernel pushes on a stack
// when it delivers a signal (so that a stack walk can step from a handler back into the code the
// signal interrupted).
//
// Safe in a signal handler: every function here. None allocates or changes errno; a frame on a
// stack is read only through readMemory(), so a bad stack pointer fails instead of faulting.
// Thread: any.

#include <cstddef>
#include <cstdint>

namespace platform::crash {

// x86-64, in the order of the records: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip rflags cs fs gs.
// cs, fs and gs are the segment selectors (16 bits each), not the segment bases.
struct MachineRegisters {
    std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip, rflags, cs, fs, gs;
};

inline constexpr std::size_t kMachineRegisterCount = 21;
static_assert(sizeof(MachineRegisters) == kMachineRegisterCount * sizeof(std::uint64_t));

// The record's names of the registers, in the order of MachineRegisters.
extern const char* const kMachineRegisterNames[kMachineRegisterCount];

// The registers held in a ucontext_t (the third argument of an SA_SIGINFO handler). False for a
// null context.
bool registersFromSignalContext(const void* ucontext, MachineRegisters* registers) noexcept;

// Whether code is the kernel's return path from a signal handler (glibc's __restore_rt:
// "mov $15, %rax; syscall"), i.e. whether a return address pointing there marks a signal frame.
// Read safely: false when the bytes cannot be read.
bool isSignalReturn(std::uintptr_t code) noexcept;
// The same test on kSignalReturnCodeSize bytes the caller read from code itself.
inline constexpr std::size_t kSignalReturnCodeSize = 9;
bool isSignalReturnCode(const unsigned char* bytes) noexcept;

// The registers of the interrupted code, read from the signal frame whose ucontext_t starts at
// stackPointer (the stack pointer just above the handler's return address). False when the
// frame cannot be read.
bool registersFromSignalFrame(std::uintptr_t stackPointer, MachineRegisters* registers) noexcept;

}  // namespace platform::crash
