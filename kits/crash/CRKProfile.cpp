/*
 * Takes profiling marks from the monotonic clock, which reads in nanoseconds. The timebase is
 * therefore a fixed 1/1, and turning a difference into milliseconds is a plain divide.
 */
#include "kits/crash/CRKProfile.h"

#include <cstdio>

#include "platform/crash/MonotonicClock.h"

std::uint64_t CRKProfileMark() noexcept {
    return platform::crash::monotonicNanoseconds();
}

CRKProfileTimebase CRKProfileClockTimebase() noexcept {
    return CRKProfileTimebase{1, 1};
}

double CRKProfileMillisecondsBetween(std::uint64_t mark, std::uint64_t now,
                                     CRKProfileTimebase timebase) noexcept {
    if (timebase.denominator == 0 || now < mark) return 0.0;
    // Mark 1,000,000 and now 3,500,000 at 1/1 give 2,500,000 ns, which is 2.5 ms. The numerator
    // multiplies before the divide.
    const std::uint64_t nanoseconds = timebase.numerator * (now - mark) / timebase.denominator;
    return static_cast<double>(nanoseconds) / 1000000.0;
}

double CRKProfileMillisecondsSince(std::uint64_t mark) noexcept {
    return CRKProfileMillisecondsBetween(mark, CRKProfileMark(), CRKProfileClockTimebase());
}

int CRKProfileBlock(const char* label, const std::function<void()>& block) {
    const std::uint64_t mark = CRKProfileMark();
    if (block) block();
    // A null label prints as "(null)". A null block is skipped, so the time printed covers only
    // the two clock readings.
    return std::fprintf(stderr, "[Profile] %s: %f ms\n", label ? label : "(null)",
                        CRKProfileMillisecondsSince(mark));
}
