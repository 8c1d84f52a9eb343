// The DWARF expression machine, one expression a case: the length-prefixed bytes, the initial
// value the caller pushes, and what comes out (or that nothing does).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kits/crash/capture/CRKDwarfExpressionMachine.h"
#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

// Memory the deref operators read: one word and its first bytes.
constexpr std::uint64_t kWord = 0x1122334455667788;
std::uint64_t gMemory[2] = {kWord, 0};

std::uint64_t memoryAddress() {
    return reinterpret_cast<std::uint64_t>(&gMemory[0]);
}

// An address the deref operators cannot read.
std::uint64_t unreadable() {
    static void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return reinterpret_cast<std::uint64_t>(page);
}

struct Case {
    const char* what;
    std::vector<std::uint8_t> body;  // the expression without its length
    std::uint64_t initial;
    bool ok;
    std::uint64_t result;
};

// DW_OP_addr is not an operator of the machine: the address of memory is pushed as the initial
// value instead.
std::vector<Case> cases() {
    const std::uint64_t memory = memoryAddress();
    std::vector<Case> list = {
        {"breg7 (rsp) with offset 8 leaves the initial value below",
         {0x77, 0x08},
         5,
         true,
         0x10008},
        {"breg6 (rbp) with a negative offset", {0x76, 0x70}, 0, true, 0x20000 - 16},
        {"breg16 (rip)", {0x80, 0x01}, 0, true, 0x30001},
        {"breg17 is refused", {0x81, 0x00}, 0, false, 0},
        {"lit0 and lit31", {0x30, 0x4f, 0x22}, 0, true, 31},
        {"plus of the initial value and a literal", {0x33, 0x22}, 40, true, 43},
        {"plus with only the initial value empties the stack", {0x22}, 40, false, 0},
        {"plus_uconst", {0x23, 0x80, 0x01}, 1, true, 129},
        {"and", {0x3c, 0x1a}, 0xff, true, 0x0c},
        {"ne of equal values", {0x35, 0x35, 0x2e}, 0, true, 0},
        {"ne of different values", {0x35, 0x36, 0x2e}, 0, true, 1},
        {"dup", {0x12, 0x22}, 21, true, 42},
        {"swap leaves the second value on top", {0x31, 0x16}, 7, true, 7},
        {"deref of the initial value", {0x06}, memory, true, kWord},
        {"deref of an unreadable address fails", {0x06}, unreadable(), false, 0},
        {"deref_size 1", {0x94, 0x01}, memory, true, 0x88},
        {"deref_size 2", {0x94, 0x02}, memory, true, 0x7788},
        {"deref_size 4", {0x94, 0x04}, memory, true, 0x55667788},
        {"deref_size 8", {0x94, 0x08}, memory, true, kWord},
        {"deref_size 3 is refused", {0x94, 0x03}, memory, false, 0},
        {"an unknown operator (DW_OP_addr)", {0x03}, 0, false, 0},
        {"an operand cut off by the expression's end", {0x23}, 0, false, 0},
    };
    // The initial value and 99 pushes fill the stack; the 100th push fails.
    std::vector<std::uint8_t> full(99, 0x30);
    list.push_back({"ninety-nine pushes after the initial value", full, 0, true, 0});
    full.push_back(0x30);
    list.push_back({"a hundredth push overflows the stack", full, 0, false, 0});
    return list;
}

TEST(CRKDwarfExpressionMachineTest, EveryOperatorAsTheTableSays) {
    CRKThreadState registers{};
    registers.rsp = 0x10000;
    registers.rbp = 0x20000;
    registers.rip = 0x30000;
    for (const Case& c : cases()) {
        std::vector<std::uint8_t> expression;
        // The length as ULEB128.
        std::size_t length = c.body.size();
        do {
            std::uint8_t byte = length & 0x7f;
            length >>= 7;
            if (length) byte |= 0x80;
            expression.push_back(byte);
        } while (length);
        expression.insert(expression.end(), c.body.begin(), c.body.end());
        const auto start = reinterpret_cast<std::uint64_t>(expression.data());
        bool ok = false;
        std::uint64_t result = 0;
        crashtest::expectNoHeapUse(
            [&] {
                ok = CRKDwarfEvalulateExpression(start, start + expression.size(), &registers,
                                                 c.initial, &result);
            },
            c.what);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(result, c.result) << c.what;
        }
    }
}

TEST(CRKDwarfExpressionMachineTest, ExpressionsThatCannotRunAreRefusedBeforeTheyStart) {
    CRKThreadState registers{};
    const std::vector<std::uint8_t> empty{0x00};
    const std::vector<std::uint8_t> longer{0x05, 0x30};  // claims five bytes, has one
    CRKDwarfExpressionMachine machine;
    auto start = [](const std::vector<std::uint8_t>& v) {
        return reinterpret_cast<std::uint64_t>(v.data());
    };
    ASSERT_TRUE(
        CRKDwarfExpressionMachineInit(&machine, start(empty), start(empty) + 1, &registers, 0));
    EXPECT_FALSE(CRKDwarfExpressionMachinePrepareForExecution(&machine));
    ASSERT_TRUE(
        CRKDwarfExpressionMachineInit(&machine, start(longer), start(longer) + 2, &registers, 0));
    EXPECT_FALSE(CRKDwarfExpressionMachinePrepareForExecution(&machine));
    EXPECT_FALSE(CRKDwarfExpressionMachineInit(&machine, 4095, 8192, &registers, 0));
    // A result asked for before the end of the expression is refused.
    const std::vector<std::uint8_t> two{0x02, 0x30, 0x31};
    ASSERT_TRUE(CRKDwarfExpressionMachineInit(&machine, start(two), start(two) + 3, &registers, 0));
    ASSERT_TRUE(CRKDwarfExpressionMachinePrepareForExecution(&machine));
    ASSERT_TRUE(CRKDwarfExpressionMachineExecuteNextOpcode(&machine));
    std::uint64_t value = 0;
    EXPECT_FALSE(CRKDwarfExpressionMachineGetResult(&machine, &value));
}

}  // namespace
