/*
 * latest() turns elapsed time, sped up by kFastestSinkPpm, into frames past a known frame;
 * bounded() returns the least of the server's report and each bound present.
 */
#include "platform/app/audio/HeardFrame.h"

#include <algorithm>

#include "platform/app/audio/AudioEngine.h"

namespace platform {

HeardFrame::Frame HeardFrame::latest(const Since& since) {
    const long long us = std::max<long long>(since.elapsed.count(), 0);
    // One second elapsed counts as 1.001 s (1000 ppm) before it becomes frames.
    const long long fastest = us + us * kFastestSinkPpm / 1000000;
    return since.frame + static_cast<Frame>(fastest * kAudioFrameRate / 1000000);
}

HeardFrame::Frame HeardFrame::bounded(std::optional<Frame> reported, const Since& firstWrite,
                                      const std::optional<Since>& restart) {
    Frame bound = latest(firstWrite);
    if (restart) bound = std::min(bound, latest(*restart));
    return reported ? std::min(*reported, bound) : bound;
}

}  // namespace platform
