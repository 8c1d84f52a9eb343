#pragma once
// The monotonic clock read during a crash, for bounded waits and the time a record took. It is
// not the kits' clock seam: crash-time code cannot call through a replaceable object, so tests
// of waits measure against this clock directly.
//
// Safe in a signal handler: monotonicNanoseconds(). It does not change errno.
// Thread: any.

#include <cstdint>

namespace platform::crash {

// Nanoseconds of CLOCK_MONOTONIC (time since an unspecified start, never going back);
// 0 when the clock cannot be read.
std::uint64_t monotonicNanoseconds() noexcept;

}  // namespace platform::crash
