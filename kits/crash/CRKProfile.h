#pragma once
// Profiling marks: a reading of the monotonic clock, and the milliseconds since one. The kit
// takes a mark when its start begins and records how long start-up took from it.
//
// Safe in a signal handler: CRKProfileMark, CRKProfileMillisecondsBetween and
// CRKProfileMillisecondsSince (CRKProfileBlock prints, so it is not).
// Thread: any.

#include <cstdint>
#include <functional>

// How many nanoseconds one clock tick is: numerator / denominator.
struct CRKProfileTimebase {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
};

// The monotonic clock's current reading (nanoseconds, so its timebase is 1/1).
std::uint64_t CRKProfileMark() noexcept;
CRKProfileTimebase CRKProfileClockTimebase() noexcept;

// Milliseconds from mark to now on a clock of the given timebase: 0.0 when the denominator is 0,
// and when now lies before the mark (a mark from another clock, or a clock that could not be
// read) rather than the wrapped-around difference.
double CRKProfileMillisecondsBetween(std::uint64_t mark, std::uint64_t now,
                                     CRKProfileTimebase timebase) noexcept;
double CRKProfileMillisecondsSince(std::uint64_t mark) noexcept;

// Takes a mark, runs block, then prints "[Profile] <label>: <milliseconds> ms" to the standard
// error stream; answers what the print answered.
int CRKProfileBlock(const char* label, const std::function<void()>& block);
