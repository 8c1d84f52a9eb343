#include "platform/crash/MonotonicClock.h"

#include <time.h>

#include "platform/crash/ScopedErrno.h"

namespace platform::crash {

std::uint64_t monotonicNanoseconds() noexcept {
    ScopedErrno keep;
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace platform::crash
