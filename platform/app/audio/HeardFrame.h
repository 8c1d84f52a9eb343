#pragma once
// The frame the listener hears now, from the server's report of the stream's time and what the
// time since a known moment allows: nothing heard before the stream's first write and no more
// than the time since it, nor, after the stream ran dry and rose again, more than the time since
// that restart. The server's clock can run ahead of what it played (a stream that underran right
// after it started was seen reported 0.3 s past the time since its first write; a report from
// before a stall runs on through it), and a frame taken as heard places changes and is handed to
// the tap as final.
//
// A sound card's clock may run faster than the system's (tens of parts per million, seldom a
// hundred), and the stream's time runs on the card's: the bounds run that much faster too, up to
// kFastestSinkPpm, or after minutes of one stream the frame heard would lag the true one by more
// than a change's margin, and changes placed from it would land where the server has already
// read (a step where a ramp was asked).
//
// Thread: a plain function of its arguments; any thread.
#include <chrono>
#include <optional>

#include "platform/app/audio/AudioRenderer.h"

namespace platform {

class HeardFrame {
public:
    using Frame = AudioRenderer::Frame;

    // The fastest a sink's clock is taken to run against the system's, in parts per million.
    static constexpr long kFastestSinkPpm = 1000;

    // A frame and the time since it was (or would have been) heard.
    struct Since {
        Frame frame = 0;
        std::chrono::microseconds elapsed{0};
    };

    // The latest frame the bound allows now.
    static Frame latest(const Since& since);

    // The server's report (none when it has given none), held to the bounds.
    static Frame bounded(std::optional<Frame> reported, const Since& firstWrite,
                         const std::optional<Since>& restart);
};

}  // namespace platform
