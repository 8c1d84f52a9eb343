// Profiling marks: milliseconds from a mark on a clock of a given timebase, and marks of the
// monotonic clock measured against real time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kits/crash/CRKProfile.h"

namespace {

// Ticks are scaled by the timebase into whole nanoseconds before the division into milliseconds.
// For example, 3,000,000 ticks × 125/3 gives 125,000,000 ns, which is 125 ms, while 1 tick × 2/3
// truncates to 0 ns. A zero denominator and a mark after now both give 0.
TEST(CRKProfileTest, MillisecondsFollowTheTimebaseInIntegerNanoseconds) {
    struct Case {
        const char* name;
        std::uint64_t mark, now;
        CRKProfileTimebase timebase;
        double expected;
    };
    const Case cases[] = {
        {"nanosecond ticks", 1000, 1000 + 1'500'000, {1, 1}, 1.5},
        {"the same instant", 77, 77, {1, 1}, 0.0},
        {"a 125/3 timebase", 0, 3'000'000, {125, 3}, 125.0},
        {"nanoseconds are whole before they become milliseconds", 0, 1, {2, 3}, 0.0},
        {"a denominator of 0", 0, 5'000'000, {1, 0}, 0.0},
        {"a mark after now", 5'000'000, 1'000'000, {1, 1}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(CRKProfileMillisecondsBetween(c.mark, c.now, c.timebase), c.expected);
    }
}

TEST(CRKProfileTest, MarksMeasureTheMonotonicClock) {
    EXPECT_NE(CRKProfileMark(), 0u);
    const std::uint64_t mark = CRKProfileMark();
    // Measured right after the mark, so it must fall between 0 ms and one second.
    const double atOnce = CRKProfileMillisecondsSince(mark);
    EXPECT_GE(atOnce, 0.0);
    EXPECT_LT(atOnce, 1000.0);

    // Against the standard library's monotonic clock: at least the 20 ms that passed on it.
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t before = CRKProfileMark();
    // A busy wait of 20 ms on the standard library's clock.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) {
    }
    const double elapsed = CRKProfileMillisecondsSince(before);
    EXPECT_GE(elapsed, 20.0);
    EXPECT_LT(elapsed, 10000.0);
    EXPECT_GE(CRKProfileMark(), before);
}

TEST(CRKProfileTest, ABlockIsTimedAndPrintedToStandardError) {
    bool ran = false;
    testing::internal::CaptureStderr();
    // The return value is the number of characters printed, which must match what was captured.
    const int printed = CRKProfileBlock("load", [&] { ran = true; });
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran);
    EXPECT_EQ(printed, static_cast<int>(text.size()));
    ASSERT_EQ(text.rfind("[Profile] load: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" ms\n")) << text;
    // "%f": six decimals.
    const std::string number = text.substr(16, text.size() - 16 - 4);
    EXPECT_EQ(number.size() - number.find('.'), 7u) << number;
}

}  // namespace
