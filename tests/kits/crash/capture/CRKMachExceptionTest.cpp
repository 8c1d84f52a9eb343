// The exception server's tables: the record's names of each exception kind and code, the mask
// each handled signal corresponds to, and the mask the server claims.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "kits/crash/capture/CRKMachException.h"

namespace {

// Null and a string compare equal only to each other.
bool sameName(const char* a, const char* b) {
    // Pointer equality settles the case of two nulls; strcmp runs only when both pointers are
    // non-null.
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

// Unknown kinds 0 and 10 give null for both names, and kind 12 has a name but none for code 1.
// Code 0 gives null for kinds 1 and 3 but a name for kind 6. Codes past a kind's names, and the
// gaps at 8, 18 and 34, give null. Kind 2 names codes 1 and 77 alike.
TEST(CRKMachExceptionTest, NamesEachKindAndItsFirstCode) {
    const struct {
        int exception;
        std::int64_t code;
        const char* name;
        const char* codeName;
    } table[] = {
        {1, 1, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS"},
        {1, 2, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE"},
        {1, 10, "EXC_BAD_ACCESS", nullptr},
        {1, 0, "EXC_BAD_ACCESS", nullptr},
        {2, 1, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
        {2, 77, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
        {3, 1, "EXC_ARITHMETIC", "EXC_I386_DIV"},
        {3, 2, "EXC_ARITHMETIC", "EXC_I386_INTO"},
        {3, 8, "EXC_ARITHMETIC", "EXC_I386_SSEEXTERR"},
        {3, 0, "EXC_ARITHMETIC", nullptr},
        {3, 9, "EXC_ARITHMETIC", nullptr},
        {6, 0, "EXC_BREAKPOINT", "EXC_I386_DIVERR"},
        {6, 1, "EXC_BREAKPOINT", "EXC_I386_SGLSTP"},
        {6, 3, "EXC_BREAKPOINT", "EXC_I386_BPTFLT"},
        {6, 8, "EXC_BREAKPOINT", nullptr},
        {6, 9, "EXC_BREAKPOINT", "EXC_I386_EXTOVRFLT"},
        {6, 14, "EXC_BREAKPOINT", "EXC_I386_PGFLT"},
        {6, 17, "EXC_BREAKPOINT", "EXC_I386_ALIGNFLT"},
        {6, 18, "EXC_BREAKPOINT", nullptr},
        {6, 32, "EXC_BREAKPOINT", "EXC_I386_ENOEXTFLT"},
        {6, 33, "EXC_BREAKPOINT", "EXC_I386_ENDPERR"},
        {6, 34, "EXC_BREAKPOINT", nullptr},
        {6, -1, "EXC_BREAKPOINT", nullptr},
        {12, 1, "EXC_GUARD", nullptr},
        {10, 1, nullptr, nullptr},
        {0, 1, nullptr, nullptr},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << "exception " << row.exception << " code " << row.code);
        EXPECT_TRUE(sameName(CRKMachExceptionName(row.exception), row.name));
        EXPECT_TRUE(sameName(CRKMachExceptionCodeName(row.exception, row.code), row.codeName));
    }
}

// SIGBUS and SIGSEGV share one mask, as do SIGABRT and SIGSYS; unhandled signals and 0 give 0.
TEST(CRKMachExceptionTest, EachHandledSignalHasItsExceptionMask) {
    const struct {
        int signal;
        std::uint32_t mask;
    } table[] = {
        {SIGILL, 4},    {SIGTRAP, 64}, {SIGABRT, 1024}, {SIGFPE, 8},  {SIGBUS, 2},  {SIGSEGV, 2},
        {SIGSYS, 1024}, {SIGKILL, 0},  {SIGUSR1, 0},    {SIGUSR2, 0}, {SIGALRM, 0}, {0, 0},
    };
    for (const auto& row : table) {
        EXPECT_EQ(CRKMachExceptionMaskForSignal(row.signal), row.mask) << row.signal;
    }
}

TEST(CRKMachExceptionTest, ClaimsTheHardwareKindsLessThoseLeftToSignals) {
    // 0x4E is 2 | 4 | 8 | 64, the masks of SIGSEGV, SIGILL, SIGFPE and SIGTRAP from the table
    // above; SIGABRT's 1024 is not in it.
    EXPECT_EQ(CRKMachExceptionMaskToClaim(0, 0), 0x4Eu);
    // The second argument adds bit 0x1000 from 1070 up, while 1069 still gives 0x4E.
    EXPECT_EQ(CRKMachExceptionMaskToClaim(0, 1069), 0x4Eu);
    EXPECT_EQ(CRKMachExceptionMaskToClaim(0, 1070), 0x104Eu);
    // Excluding SIGSEGV's mask removes bit 2, so 0x4E becomes 0x4C.
    EXPECT_EQ(CRKMachExceptionMaskToClaim(CRKMachExceptionMaskForSignal(SIGSEGV), 0), 0x4Cu);
    // The crash kind is never claimed, so excluding it changes nothing.
    EXPECT_EQ(CRKMachExceptionMaskToClaim(CRKExcMaskCrash | CRKExcMaskArithmetic, 1070), 0x1046u);
}

}  // namespace
