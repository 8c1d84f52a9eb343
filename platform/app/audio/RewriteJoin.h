#pragma once
// Where a rewrite of what the tone's stream holds joins what was written, in one sentence: at the
// earliest change not yet written, or, where the server has already taken that, at the soonest
// frame it can still take; at the end of what was written where less than a ramp of it would be
// left after the join; every change the join passed is heard from it as one ramp per voice from
// what was written there to what is asked last (AudioRenderer::delayChanges), crossfaded from the
// samples written unless it was a start alone (which rises from silence at the join); and a join
// inside a ramp written before is crossfaded too, late or not, so that a server taking the write a
// moment past the join splices in a small part of the change, never the ramp's progress meanwhile.
//
// And how what is written ahead ends: in a fall over its last kTailFrames, which the next write
// replaces (append()) where the server has not taken it yet. A server that stalls, or an
// application held up (a machine swapping, a process stopped), longer than what was written
// ahead then runs the stream dry through that fall, silent, instead of stopping at full level;
// and what is written after a fall the server took rises from silence, since silence is what was
// heard there: each voice ramps from silence to what is asked of it, and a voice stopped meanwhile
// stays silent.
//
// No server calls: the stream writer gives the timing it measured and carries out the answer;
// the renderer's unwritten changes are moved here, in the same step as the decision.
//
// Thread: a plain function of its arguments and the renderer it is given; the caller's lock.
#include <optional>

#include "platform/app/audio/AudioRenderer.h"

namespace platform {

class RewriteJoin {
public:
    using Frame = AudioRenderer::Frame;

    // What ends what is written ahead: a fall (a ramp, as the rise after one the server took),
    // so that the last 5 ms before a stream runs dry are 35 dB under the tone, and a little
    // silence after it, so that they are there too on a server that leaves the last of what it
    // was given unplayed as it runs dry (PipeWire, seen losing the fall's last 10 ms: its last
    // 5 ms heard only 20 to 26 dB under). The next write replaces all of it.
    static constexpr Frame kSilentTailFrames = 1323;  // 30 ms at 44.1 kHz
    static constexpr Frame kTailFrames = AudioRenderer::kRampFrames + kSilentTailFrames;

    struct Timing {
        Frame from = 0;     // the earliest change not yet written
        Frame end = 0;      // the end of what was written
        Frame soonest = 0;  // the soonest frame a write made now reaches before the server takes it
        Frame lead = 0;     // the frame heard now and the lead (room for a stall)
        Frame renderFrames = 0;   // what rendering again costs a start moved to the join
        bool startsOnly = false;  // every change since the last rewrite was a start
        // The start of the last crossfade written, while one may still be under way.
        std::optional<Frame> lastCrossfade;
    };

    Frame join = 0;
    // Nothing written is taken back: the changes are heard from the end of what was written.
    bool atEnd = false;
    // From the join, the new samples glide over a ramp from those written.
    bool crossfade = false;
    // Changes were moved to the join: what was rendered from before it must be rendered again.
    bool moved = false;

    static RewriteJoin decide(AudioRenderer& renderer, const Timing& timing);

    // Where a write after what was written (its end, `end`) starts, the server able to take
    // nothing before `soonest`: over the fall that ends it, from that fall's start, where the
    // server has not taken that yet; else after it (the stream ran dry, or is about to), where the
    // sound resumes, every voice sounding from there rising from the silence the fall left
    // (AudioRenderer::ranDry()). That is the end; or, where the stall's changes were placed after
    // it (each after the one before), the last of them: the timeline skips what they replaced in
    // between (`skip`), which is never heard; or later still where a server that drops what is
    // written behind its read index (PulseAudio) reads no sooner (`reach`, on the timeline as it
    // stood before the skip: the server's read index moves with the skip as the write index does).
    struct Append {
        Frame from = 0;
        bool rises = false;
        // The new samples glide over a ramp from those written (a voice gave way before the end).
        bool crossfade = false;
        // The timeline goes on this much later: what was placed in between is never heard.
        Frame skip = 0;
    };
    static Append append(AudioRenderer& renderer, Frame end, Frame soonest, Frame lastPlaced = 0,
                         std::optional<Frame> reach = std::nullopt);

    // The soonest frame a rise after a dry gap reaches whole on a server that drops what is written
    // behind its read index (PulseAudio), from the read index of its first report after the wake:
    // a stream that ran dry is mixed in again as a new stream is, where its sink has already
    // rendered, and a report made as the server catches up may come before its sink has read that
    // far. So past the read index by the sink's latency (the most of its recent readings), and the
    // margin a write needs to reach the server (`margin`).
    static Frame dryReach(Frame readIndex, Frame sinkLatency, Frame margin);

    // The gain of what is written at frame t, where the write ends at `end`: falling to silence
    // from kTailFrames before it, silent over the last kSilentTailFrames.
    static float gain(Frame t, Frame end);
};

}  // namespace platform
