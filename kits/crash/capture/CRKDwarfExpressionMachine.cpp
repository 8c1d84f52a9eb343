/*
 * A fixed-size value stack that evaluates the DWARF expressions found in unwind rules. The caller
 * runs Init, which zeroes the machine, records the read limit and register context, and pushes an
 * initial value. PrepareForExecution follows, reading the length prefix and fixing the body's end;
 * then ExecuteNextOpcode runs until IsFinished, and GetResult reads the top of the stack.
 * stackPointer points one past the top value. On overflow or underflow it is set to null, which
 * leaves it outside the array, so IsValid fails and every later push, pop and result fails with
 * it. Memory reads go through CRKReadMemoryCached, and register reads go through
 * CRKDwarfUnwindGetRegisterValue.
 */
#include "kits/crash/capture/CRKDwarfExpressionMachine.h"

#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKMemoryCache.h"
#include "kits/crash/capture/CRKSDKFileLog.h"

namespace {

// Uses the same 4096 floor as CRKIsValidPointer, but on a 64-bit address taken from unwind data.
bool validAddress(std::uint64_t address) noexcept {
    return address >= 4096;
}

std::uint64_t* stackEnd(CRKDwarfExpressionMachine* machine) noexcept {
    // Points one past the last slot, which is where a full stack's stackPointer stands.
    return machine->stack + CRKDwarfExpressionMachineStackSize;
}

// Reads size bytes at address through the safe read, zero-extended.
bool readValue(std::uint64_t address, std::size_t size, std::uint64_t* value) noexcept {
    std::uint64_t read = 0;
    if (!CRKReadMemoryCached(address, &read, size)) return false;
    *value = read;
    return true;
}

}  // namespace

void CRKDwarfExpressionMachineStackInit(CRKDwarfExpressionMachine* machine) noexcept {
    if (!CRKIsValidPointer(machine)) return;
    memset(machine->stack, 0, sizeof machine->stack);
    machine->stackPointer = machine->stack;
}

bool CRKDwarfExpressionMachineStackIsValid(const CRKDwarfExpressionMachine* machine) noexcept {
    if (!CRKIsValidPointer(machine)) return false;
    return machine->stackPointer >= machine->stack &&
           machine->stackPointer <= machine->stack + CRKDwarfExpressionMachineStackSize;
}

bool CRKDwarfExpressionMachinePush(CRKDwarfExpressionMachine* machine,
                                   std::uint64_t value) noexcept {
    if (!CRKDwarfExpressionMachineStackIsValid(machine)) return false;
    if (machine->stackPointer == stackEnd(machine)) {
        // Overflow poisons the machine rather than just failing this push, so the error cannot be
        // ignored by later opcodes.
        machine->stackPointer = nullptr;
        return false;
    }
    *machine->stackPointer++ = value;
    return true;
}

std::uint64_t CRKDwarfExpressionMachinePeek(CRKDwarfExpressionMachine* machine) noexcept {
    if (!CRKDwarfExpressionMachineStackIsValid(machine)) return 0;
    // Peeking at an empty stack also poisons it. A later validity check then catches underflow,
    // because Peek and Pop return 0 and have no other way to report an error.
    if (machine->stackPointer == machine->stack) {
        machine->stackPointer = nullptr;
        return 0;
    }
    return machine->stackPointer[-1];
}

std::uint64_t CRKDwarfExpressionMachinePop(CRKDwarfExpressionMachine* machine) noexcept {
    const std::uint64_t value = CRKDwarfExpressionMachinePeek(machine);
    // After an underflow the stack is already invalid, so the pointer is not decremented and stays
    // poisoned.
    if (CRKDwarfExpressionMachineStackIsValid(machine)) --machine->stackPointer;
    return value;
}

bool CRKDwarfExpressionMachineInit(CRKDwarfExpressionMachine* machine, std::uint64_t expression,
                                   std::uint64_t limit, const CRKThreadState* context,
                                   std::uint64_t initialValue) noexcept {
    if (!CRKIsValidPointer(machine) || !validAddress(expression)) return false;
    memset(machine, 0, sizeof *machine);
    machine->position = expression;
    machine->limit = limit;
    machine->context = context;
    CRKDwarfExpressionMachineStackInit(machine);
    // The expression starts with one value already on the stack, so an expression that only adds
    // an offset works on that value.
    return CRKDwarfExpressionMachinePush(machine, initialValue);
}

bool CRKDwarfExpressionMachinePrepareForExecution(CRKDwarfExpressionMachine* machine) noexcept {
    if (!CRKIsValidPointer(machine)) {
        CRK_LOG_WARN("Error: invalid inputs\n");
        return false;
    }
    CRKDwarfReader reader{machine->position, machine->limit, false};
    // Only the ULEB length prefix is read here, bounded by limit. The expression body is run
    // later, in place.
    const std::uint64_t length = CRKParseULEB128AndAdvance(&reader);
    if (reader.overrun) {
        CRK_LOG_WARN("Error: DWARF expression runs past its unwind data\n");
        return false;
    }
    if (length == 0) {
        CRK_LOG_WARN("Error: DWARF expression length is zero\n");
        return false;
    }
    // The whole expression must lie in the readable data: it is read in place.
    if (length > machine->limit - reader.position) {
        CRK_LOG_WARN("Error: DWARF expression runs past its unwind data\n");
        return false;
    }
    // From here on, position walks the body and end marks where it stops. limit is no longer used
    // for reading.
    machine->position = reader.position;
    machine->end = reader.position + length;
    return true;
}

bool CRKDwarfExpressionMachineIsFinished(const CRKDwarfExpressionMachine* machine) noexcept {
    if (!CRKIsValidPointer(machine)) {
        CRK_LOG_WARN("Error: invalid inputs\n");
        return true;
    }
    // Invalid pointers and an invalid stack also count as finished, so an evaluation loop ends,
    // and GetResult then reports the failure.
    if (!validAddress(machine->position) || !validAddress(machine->end)) {
        CRK_LOG_WARN("Error: DWARF machine pointers invalid\n");
        return true;
    }
    if (!CRKDwarfExpressionMachineStackIsValid(machine)) {
        CRK_LOG_WARN("Error: DWARF machine stack invalid\n");
        return true;
    }
    return machine->position >= machine->end;
}

bool CRKDwarfExpressionMachineGetResult(CRKDwarfExpressionMachine* machine,
                                        std::uint64_t* outValue) noexcept {
    if (!CRKIsValidPointer(machine) || !CRKIsValidPointer(outValue)) return false;
    // The body must be consumed exactly; stopping early gives no result.
    if (machine->position != machine->end) {
        CRK_LOG_WARN("Error: DWARF expression hasn't completed execution\n");
        return false;
    }
    *outValue = CRKDwarfExpressionMachinePeek(machine);
    // The check comes after the peek so that an empty final stack, which the peek just poisoned,
    // is reported as a failure.
    return CRKDwarfExpressionMachineStackIsValid(machine);
}

bool CRKDwarfExpressionMachineExecuteNextOpcode(CRKDwarfExpressionMachine* machine) noexcept {
    if (!CRKIsValidPointer(machine)) return false;
    // Operands never reach past the expression's own end.
    CRKDwarfReader reader{machine->position, machine->end, false};
    const std::uint8_t opcode = CRKParseUint8AndAdvance(&reader);
    if (reader.overrun) return false;
    bool ok = true;
    switch (opcode) {
        // The address is popped first and the stack checked afterwards; an empty stack fails here
        // instead of reading address 0.
        case 0x06: {  // DW_OP_deref
            const std::uint64_t address = CRKDwarfExpressionMachinePop(machine);
            CRK_LOG_WARN("DW_OP_deref value %p\n", reinterpret_cast<void*>(address));
            std::uint64_t value = 0;
            if (!CRKDwarfExpressionMachineStackIsValid(machine)) return false;
            if (!readValue(address, 8, &value)) {
                CRK_LOG_WARN("Error: DW_OP_deref failed to read memory\n");
                return false;
            }
            ok = CRKDwarfExpressionMachinePush(machine, value);
            break;
        }
        case 0x12: {  // DW_OP_dup
            const std::uint64_t value = CRKDwarfExpressionMachinePeek(machine);
            CRK_LOG_WARN("DW_OP_dup value %lu\n", static_cast<unsigned long>(value));
            ok = CRKDwarfExpressionMachinePush(machine, value);
            break;
        }
        case 0x16: {  // DW_OP_swap
            CRK_LOG_WARN("DW_OP_swap\n");
            // a is the old top and b the value beneath it. Pushing a and then b puts b on top.
            // Example: [1, 2] with 2 on top becomes [2, 1] with 1 on top.
            const std::uint64_t a = CRKDwarfExpressionMachinePop(machine);
            const std::uint64_t b = CRKDwarfExpressionMachinePop(machine);
            ok = CRKDwarfExpressionMachinePush(machine, a) &&
                 CRKDwarfExpressionMachinePush(machine, b);
            break;
        }
        case 0x1a: {  // DW_OP_and
            CRK_LOG_WARN("DW_OP_plus_and\n");
            const std::uint64_t a = CRKDwarfExpressionMachinePop(machine);
            const std::uint64_t b = CRKDwarfExpressionMachinePop(machine);
            ok = CRKDwarfExpressionMachinePush(machine, b & a);
            break;
        }
        case 0x22: {  // DW_OP_plus
            CRK_LOG_WARN("DW_OP_plus\n");
            const std::uint64_t a = CRKDwarfExpressionMachinePop(machine);
            const std::uint64_t b = CRKDwarfExpressionMachinePop(machine);
            // The sum wraps modulo 2^64.
            ok = CRKDwarfExpressionMachinePush(machine, b + a);
            break;
        }
        case 0x23: {  // DW_OP_plus_uconst
            // The stack value is popped before the unsigned operand is read from the expression
            // body.
            const std::uint64_t a = CRKDwarfExpressionMachinePop(machine);
            const std::uint64_t u = CRKParseULEB128AndAdvance(&reader);
            if (reader.overrun) return false;
            CRK_LOG_WARN("DW_OP_plus_uconst value %lu\n", static_cast<unsigned long>(a + u));
            ok = CRKDwarfExpressionMachinePush(machine, a + u);
            break;
        }
        case 0x2e: {  // DW_OP_ne
            CRK_LOG_WARN("DW_OP_ne\n");
            const std::uint64_t a = CRKDwarfExpressionMachinePop(machine);
            const std::uint64_t b = CRKDwarfExpressionMachinePop(machine);
            // The result is 1 when the two values differ and 0 when they are equal.
            ok = CRKDwarfExpressionMachinePush(machine, a != b ? 1 : 0);
            break;
        }
        case 0x94: {  // DW_OP_deref_size
            const std::uint64_t address = CRKDwarfExpressionMachinePop(machine);
            const std::uint8_t size = CRKParseUint8AndAdvance(&reader);
            if (reader.overrun || !CRKDwarfExpressionMachineStackIsValid(machine)) return false;
            CRK_LOG_WARN("DW_OP_deref_size %p size %u\n", reinterpret_cast<void*>(address),
                         static_cast<unsigned>(size));
            // Only sizes 1, 2, 4 and 8 are read; any other size operand stops the evaluation.
            if (size != 1 && size != 2 && size != 4 && size != 8) {
                CRK_LOG_WARN("Error: unrecognized DW_OP_deref_size argument %x\n",
                             static_cast<unsigned>(size));
                return false;
            }
            std::uint64_t value = 0;
            if (!readValue(address, size, &value)) {
                CRK_LOG_WARN("Error: DW_OP_deref failed to read memory\n");
                return false;
            }
            ok = CRKDwarfExpressionMachinePush(machine, value);
            break;
        }
        default:
            // The literal is the opcode's distance from 0x30. Example: 0x35 pushes 5.
            if (opcode >= 0x30 && opcode <= 0x4f) {  // DW_OP_lit0 to lit31
                CRK_LOG_WARN("DW_OP_lit %u\n", static_cast<unsigned>(opcode - 0x30));
                ok = CRKDwarfExpressionMachinePush(machine, opcode - 0x30u);
                break;
            }
            // The register number is the opcode's distance from 0x70. A number at or past
            // CRKDwarfRegisterCount is rejected before the register is read.
            if (opcode >= 0x70 && opcode <= 0x8f) {  // DW_OP_breg0 to breg31
                const unsigned number = opcode - 0x70u;
                if (number >= CRKDwarfRegisterCount) {
                    CRK_LOG_WARN("Error: DW_OP_breg invalid register number\n");
                    return false;
                }
                const std::int64_t offset = CRKParseLEB128AndAdvance(&reader);
                if (reader.overrun) return false;
                // A negative offset, converted to unsigned, wraps into a subtraction. Example: a
                // register holding 0x1000 with offset -16 pushes 0xff0.
                const std::uint64_t value =
                    CRKDwarfUnwindGetRegisterValue(machine->context, number) +
                    static_cast<std::uint64_t>(offset);
                CRK_LOG_WARN("DW_OP_breg %d value %d\n", static_cast<int>(number),
                             static_cast<int>(value));
                ok = CRKDwarfExpressionMachinePush(machine, value);
                break;
            }
            // Any opcode not handled above stops the evaluation, and position is left unchanged.
            CRK_LOG_WARN("Error: Unrecognized DWARF expression opcode 0x%x\n",
                         static_cast<unsigned>(opcode));
            return false;
    }
    // The position advances past the opcode and its operands even when the push failed. The
    // poisoned stack then makes the next step fail.
    machine->position = reader.position;
    return ok;
}
