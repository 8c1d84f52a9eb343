#include "platform/app/audio/RewriteJoin.h"

#include <algorithm>

namespace platform {

RewriteJoin RewriteJoin::decide(AudioRenderer& renderer, const Timing& t) {
    constexpr Frame kRamp = AudioRenderer::kRampFrames;
    // A start is placed without the lead's room for stalls: a late start costs no step, and the
    // listener waits for it; any other change keeps that room.
    // Never before where the stream ran dry: what was written there is the fall the server took.
    const Frame join = std::max({t.from, t.soonest, renderer.ranDryAt(),
                                 t.startsOnly ? t.soonest + t.renderFrames : t.lead});
    RewriteJoin answer;
    // A voice that gave way is still in the samples written from before it went: the new
    // rendering, which no longer holds it, is crossfaded from them (it falls as a stop does).
    const std::optional<Frame> gaveWay = renderer.gaveWayBefore();
    const bool late = join > t.from;
    // A server that takes the write a moment past the join (held up a little longer than the
    // lead covers) splices it in there: inside a ramp written before, the samples written have
    // glided on while the new rendering set off from where they were at the join, a step by all
    // the ramp did meanwhile, unless the new samples are crossfaded from those written.
    const bool inRamp = renderer.writtenGlidesAt(join);
    const bool inLastCrossfade = t.lastCrossfade && join < *t.lastCrossfade + kRamp;
    const bool beforeGaveWay = gaveWay && join < *gaveWay;
    const bool crossfades = late || inRamp || inLastCrossfade || beforeGaveWay;
    // A join in the fall that ends what was written (kTailFrames) lands where the server may be
    // running dry already, and a crossfade needs a whole ramp of what was written after the join,
    // before that fall (which the next write replaces with what the rendering gives, and would
    // cut the crossfade short there): what was written is kept, and the changes are heard from
    // its end, where the next write goes on after the fall or over it (append()).
    if (join + (crossfades ? kRamp : 0) > t.end - kTailFrames) {
        answer.join = t.end;
        answer.atEnd = true;
        answer.moved = renderer.delayChanges(t.end) > 0;
        return answer;
    }
    renderer.forgetGaveWay();
    answer.join = join;
    answer.moved = late && renderer.delayChanges(join) > 0;
    // Starts alone rise from silence at the join: a crossfade on top would slow the rise sixfold.
    const bool risesThere = t.startsOnly && answer.moved;
    // Any join after the change it writes lands late: inside the ramp of a change written before
    // (still gliding there in the samples written), or after it. Rendering again from there goes
    // on from the gains written at the join, while the samples written go on gliding: only a
    // crossfade from those samples joins the two without a step. Where the samples written hold
    // still at the join and every change moved there, the new rendering sets off from them as an
    // on-time join does: a crossfade on top of its ramp would make the two one steeper glide (up
    // to 1.3 times a ramp's steepest step; seen after a stall, a lowering caught up with late).
    const bool setsOffFromWritten = answer.moved && !inRamp;
    answer.crossfade = (((late && !setsOffFromWritten) || inRamp) && !risesThere) ||
                       inLastCrossfade || beforeGaveWay;
    return answer;
}

RewriteJoin::Append RewriteJoin::append(AudioRenderer& renderer, Frame end, Frame soonest,
                                        Frame lastPlaced, std::optional<Frame> reach) {
    const std::optional<Frame> gaveWay = renderer.gaveWayBefore();
    renderer.forgetGaveWay();
    const Frame fall = end - kTailFrames;
    if (soonest <= fall) return {fall, false, gaveWay && fall < *gaveWay, 0};
    // What the server took ended silent: every voice goes on from silence where the sound resumes.
    const Frame skip = std::max<Frame>(0, lastPlaced - end);
    const Frame from = std::max(end + skip, reach ? *reach + skip : end);
    renderer.ranDry(from);
    return {from, true, false, skip};
}

RewriteJoin::Frame RewriteJoin::dryReach(Frame readIndex, Frame sinkLatency, Frame margin) {
    return readIndex + sinkLatency + margin;
}

float RewriteJoin::gain(Frame t, Frame end) {
    return t >= end - kSilentTailFrames ? 0.0f
                                        : 1.0f - AudioRenderer::ramp(t - (end - kTailFrames));
}

}  // namespace platform
