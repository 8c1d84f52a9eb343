// The frame heard: the server's report where the time since the first write, and since a restart
// after running dry, allow it, on a sound card whose clock runs a little fast as well as on one
// that keeps the system's time; a report that runs ahead of what was played is held back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "platform/app/audio/HeardFrame.h"

namespace {

using platform::HeardFrame;
using Frame = HeardFrame::Frame;
using Since = HeardFrame::Since;

Frame frames(double seconds) {
    return static_cast<Frame>(std::llround(seconds * 44100));
}
std::chrono::microseconds after(double seconds) {
    return std::chrono::microseconds(std::llround(seconds * 1e6));
}

struct Case {
    std::string name;
    std::optional<Frame> reported;
    Since firstWrite;
    std::optional<Since> restart;
    Frame lowest;  // the frame heard lies in [lowest, highest]
    Frame highest;
};

TEST(HeardFrame, IsTheReportWhereTheTimeSinceAllowsIt) {
    const Frame restartedAt = frames(100);
    const Case cases[] = {
        // 30 min of a tone on one stream, the card 100 ppm fast: the server has played 180 ms
        // more than the system's clock says since the first write, less the 30 ms before the
        // stream started; held to the system's time, changes placed from it would land 150 ms
        // behind where the server reads.
        {"a card 100 ppm fast, 30 min into the stream",
         frames(1799.97 * 1.0001),
         {0, after(1800)},
         std::nullopt,
         frames(1799.97 * 1.0001),
         frames(1799.97 * 1.0001)},
        {"a card 100 ppm fast, 30 min after the stream ran dry and rose again",
         restartedAt + frames(1800 * 1.0001),
         {0, after(1900)},
         Since{restartedAt, after(1800)},
         restartedAt + frames(1800 * 1.0001),
         restartedAt + frames(1800 * 1.0001)},
        {"a card on the system's time",
         frames(59.98),
         {0, after(60)},
         std::nullopt,
         frames(59.98),
         frames(59.98)},
        // Seen: a stream that underran right after it started, reported 0.3 s past the time since
        // its first write.
        {"a report 0.3 s past the time since the first write",
         frames(1.3),
         {0, after(1)},
         std::nullopt,
         frames(1),
         frames(1.001)},
        // A report from before a 1.5 s stall of the server, run on through it, 3 ms after the
        // stream rose again from where it ran dry.
        {"a report run on through a stall, 3 ms after the restart",
         frames(10),
         {0, after(10)},
         Since{frames(8.5), after(0.003)},
         frames(8.5),
         frames(8.503)},
        {"no report yet: the time since the first write",
         std::nullopt,
         {frames(2), after(0.5)},
         std::nullopt,
         frames(2.5),
         frames(2.5005)},
        {"no report, after a restart: the time since the restart",
         std::nullopt,
         {0, after(10)},
         Since{frames(9), after(0.2)},
         frames(9.2),
         frames(9.2002)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame heard = HeardFrame::bounded(c.reported, c.firstWrite, c.restart);
        EXPECT_GE(heard, c.lowest);
        EXPECT_LE(heard, c.highest);
    }
}

}  // namespace
