// The signal layer's tables: names by Linux signal number (SIGBUS is 7 and SIGSYS 31 here, not
// the numbers of other systems), the code name, and the order of the handled signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include "kits/crash/capture/CRKSignal.h"

namespace {

TEST(CRKSignalTest, NamesFollowTheLinuxNumbers) {
    const struct {
        int number;
        const char* name;
    } table[] = {
        {4, "SIGILL"},  {5, "SIGTRAP"},  {6, "SIGABRT"},  {7, "SIGBUS"},   {8, "SIGFPE"},
        {9, "UNKNOWN"}, {10, "UNKNOWN"}, {11, "SIGSEGV"}, {12, "UNKNOWN"}, {31, "SIGSYS"},
        {0, "UNKNOWN"}, {3, "UNKNOWN"},  {64, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto& row : table) {
        EXPECT_STREQ(CRKSignalNameForNumber(row.number), row.name) << row.number;
    }
    EXPECT_STREQ(CRKSignalCodeNameForNumber(SIGABRT), "ABORT");
    for (int other : {SIGSEGV, SIGBUS, SIGTRAP, SIGSYS}) {
        EXPECT_EQ(CRKSignalCodeNameForNumber(other), nullptr) << other;
    }
}

TEST(CRKSignalTest, EnumeratesTheHandledSignalsInInstallationOrder) {
    std::vector<std::pair<std::size_t, int>> seen;
    CRKSignalEnumerateHandledSignals(
        [&](std::size_t index, int number) { seen.emplace_back(index, number); });
    const std::vector<std::pair<std::size_t, int>> expected{{0, SIGABRT}, {1, SIGBUS},  {2, SIGFPE},
                                                            {3, SIGILL},  {4, SIGSEGV}, {5, SIGSYS},
                                                            {6, SIGTRAP}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
