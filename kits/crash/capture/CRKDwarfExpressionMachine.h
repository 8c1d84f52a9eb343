#pragma once
// The small stack machine that evaluates the DWARF expressions of call-frame information (a CFA
// or a saved register given as an expression). It knows the operators compilers emit in x86-64
// CFI and refuses every other one; the caller then gives up on the frame's DWARF data.
//
// The expression is read directly from the image's unwind data, never past the end of the
// readable range the caller hands over; memory the expression dereferences is read through
// CRKReadMemory. A misused stack (a pop from an empty stack, a push onto a full one) invalidates
// the machine: every later stack operation fails.
//
// Runs during a crash: every function. No allocation, no lock; the machine is one fixed-size
// record on the caller's stack, owned by the caller and used by one thread.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKUnwind.h"

inline constexpr std::size_t CRKDwarfExpressionMachineStackSize = 100;

struct CRKDwarfExpressionMachine {
    std::uint64_t stack[CRKDwarfExpressionMachineStackSize];
    std::uint64_t* stackPointer;  // the next free entry; null once the stack has been misused
    std::uint64_t position;       // the next byte of the expression
    std::uint64_t end;            // the first byte after the expression
    std::uint64_t limit;          // the first byte of unwind data that may not be read
    const CRKThreadState* context;
};

// Clears the stack; stackPointer at the first entry.
void CRKDwarfExpressionMachineStackInit(CRKDwarfExpressionMachine* machine) noexcept;
bool CRKDwarfExpressionMachineStackIsValid(const CRKDwarfExpressionMachine* machine) noexcept;
bool CRKDwarfExpressionMachinePush(CRKDwarfExpressionMachine* machine,
                                   std::uint64_t value) noexcept;
std::uint64_t CRKDwarfExpressionMachinePeek(CRKDwarfExpressionMachine* machine) noexcept;
std::uint64_t CRKDwarfExpressionMachinePop(CRKDwarfExpressionMachine* machine) noexcept;

// expression is the address of the expression's length field, limit the end of the readable
// unwind data it lies in. Pushes initialValue as the first entry. False for a machine or
// expression below 4096.
bool CRKDwarfExpressionMachineInit(CRKDwarfExpressionMachine* machine, std::uint64_t expression,
                                   std::uint64_t limit, const CRKThreadState* context,
                                   std::uint64_t initialValue) noexcept;
// Reads the length; false for a zero length or one that reaches past the readable data.
bool CRKDwarfExpressionMachinePrepareForExecution(CRKDwarfExpressionMachine* machine) noexcept;
// True at the end of the expression, and for a machine that cannot go on (so that the caller
// stops).
bool CRKDwarfExpressionMachineIsFinished(const CRKDwarfExpressionMachine* machine) noexcept;
// The top of the stack, once the whole expression has run.
bool CRKDwarfExpressionMachineGetResult(CRKDwarfExpressionMachine* machine,
                                        std::uint64_t* outValue) noexcept;
// Executes one operator.
bool CRKDwarfExpressionMachineExecuteNextOpcode(CRKDwarfExpressionMachine* machine) noexcept;
