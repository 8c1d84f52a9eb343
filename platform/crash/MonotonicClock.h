#pragma once
// The monotonic clock read during a crash, for bounded waits and the time a record took. It is
// not the kits' clock seam: crash-time code cannot call through a replaceable object, so tests
// of waits measure against this clock directly.
//
// Safe in a signal handler: every function here. None changes errno.
// Thread: any.

#include <cstdint>

namespace platform::crash {

// Nanoseconds of CLOCK_MONOTONIC (time since an unspecified start, never going back);
// 0 when the clock cannot be read.
std::uint64_t monotonicNanoseconds() noexcept;

// Seconds since 1970 (CLOCK_REALTIME), for the time a record names; 0 when unreadable.
std::uint64_t wallClockSeconds() noexcept;

// Sleeps for about nanoseconds (nanosleep; an interrupting signal cuts it short), for the
// bounded polls of crash-time waits.
void sleepNanoseconds(std::uint64_t nanoseconds) noexcept;

}  // namespace platform::crash
