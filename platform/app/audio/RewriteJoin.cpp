#include "platform/app/audio/RewriteJoin.h"

#include <algorithm>

namespace platform {

RewriteJoin RewriteJoin::decide(AudioRenderer& renderer, const Timing& t) {
    constexpr Frame kRamp = AudioRenderer::kRampFrames;
    // A start is placed without the lead's room for stalls: a late start costs no step, and the
    // listener waits for it; any other change keeps that room.
    const Frame join =
        std::max({t.from, t.soonest, t.startsOnly ? t.soonest + t.renderFrames : t.lead});
    RewriteJoin answer;
    // A crossfade needs a whole ramp of what was written after the join: one cut short by the end
    // would jump there by what is left of it.
    if (join >= t.end || (join > t.from && join + kRamp > t.end)) {
        answer.join = t.end;
        answer.atEnd = true;
        answer.moved = renderer.delayChanges(t.end) > 0;
        return answer;
    }
    answer.join = join;
    answer.moved = join > t.from && renderer.delayChanges(join) > 0;
    // Starts alone rise from silence at the join: a crossfade on top would slow the rise sixfold.
    const bool risesThere = t.startsOnly && answer.moved;
    answer.crossfade =
        (join > t.from && !risesThere) || (t.lastCrossfade && join < *t.lastCrossfade + kRamp);
    return answer;
}

}  // namespace platform
