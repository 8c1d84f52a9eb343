/*
 * Reads the monotonic and wall clocks with clock_gettime and sleeps with nanosleep. Each function
 * keeps errno unchanged, and the clock readers answer 0 when the clock cannot be read.
 */
#include "platform/crash/MonotonicClock.h"

#include <time.h>

#include "platform/crash/ScopedErrno.h"

namespace platform::crash {

std::uint64_t monotonicNanoseconds() noexcept {
    ScopedErrno keep;
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    // For example, tv_sec 2 and tv_nsec 500 give 2000000500 nanoseconds.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t wallClockSeconds() noexcept {
    ScopedErrno keep;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec);
}

void sleepNanoseconds(std::uint64_t nanoseconds) noexcept {
    ScopedErrno keep;
    // nanosleep needs tv_nsec below one billion, so the count is split. For example, 1500000000
    // becomes 1 second and 500000000 nanoseconds.
    timespec duration{static_cast<time_t>(nanoseconds / 1'000'000'000),
                      static_cast<long>(nanoseconds % 1'000'000'000)};
    ::nanosleep(&duration, nullptr);
}

}  // namespace platform::crash
