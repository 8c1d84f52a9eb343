// The crash-time clock reads CLOCK_MONOTONIC in nanoseconds and never goes back.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "platform/crash/MonotonicClock.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

std::uint64_t directNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Bracketing the reads between two direct reads of the clock catches a wrong clock or a wrong
// unit (microseconds, the wall clock), which a plain "it increases" would let through.
TEST(MonotonicClockTest, ReadsTheMonotonicClockInNanosecondsAndNeverGoesBack) {
    const std::uint64_t before = directNanoseconds();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool wentBack = false;
    crashtest::expectNoHeapUse([&] {
        first = last = platform::crash::monotonicNanoseconds();
        for (int i = 0; i < 10000; ++i) {
            const std::uint64_t now = platform::crash::monotonicNanoseconds();
            wentBack = wentBack || now < last;
            last = now;
        }
    });
    const std::uint64_t after = directNanoseconds();
    EXPECT_FALSE(wentBack);
    EXPECT_LE(before, first);
    EXPECT_LE(last, after);
}

}  // namespace
