// Starts, level changes and stops of several voices at random moments, the sound server or the
// application stalling for random spans meanwhile, each rewrite joined where the stream writer's
// own decision (RewriteJoin) puts it, each refill going on where RewriteJoin::append() says, and
// rendered by the real renderer through the writer's own fall and rise (RewriteJoin::gain()):
// thousands of seeded sequences, each heard frame by frame against what the tone output promises.
// A failure prints its seed; ORVANE_TONE_SEQUENCE_SEED=N runs that one sequence alone,
// ORVANE_TONE_SEQUENCES=N runs N from ORVANE_TONE_SEQUENCE_FIRST (1), and
// ORVANE_TONE_SEQUENCE_LOG=1 prints a failing sequence's starts, writes and gaps before its
// failure.
//
// The model of the stream around the two classes: the writer keeps about a second written ahead
// of the frame heard and refills it as the server asks; a change is placed a lead after the frame
// heard (at most at the end of what was written), as the engine places changes; a rewrite from the
// earliest change not yet written is made once the server answers, so never while it stalls. A
// stalled application writes nothing while the server plays on, so that its rewrites join late
// (inside the ramp of a change written before, after it, or not late at all); and a server may take
// a rewrite up to a millisecond past its join, where the new sound lands inside whatever ramp was
// written there. Either stall may last longer than what was written ahead (up to 1.5 s): the
// stream runs dry, and the writer goes on where RewriteJoin::append() says, the timeline skipping
// to the last change placed in the stall. A stall may hold thirty and more starts and stops (a
// sweep across the bands by hovering), a start alone, or a crowd of tones stopped and others
// started (every place held by a fall not yet written, and a fall giving way). Some sequences keep
// up to twelve tones sounding at once. Each voice plays a constant signal, so what is written of it
// is its gains, and a crossfade is the writer's: from the samples written to the new ones over one
// ramp.
//
// The server plays what a real one plays. Half the sequences run on a PulseAudio-like server: a
// stall of its own ends with it catching up at once, and a stream it ran dry has its read index run
// on through the gap, so that what is written behind it is dropped; its report after the wake may
// come while it still catches up (up to its sink's latency behind). The writer places the rise
// after a dry gap from that report (RewriteJoin::dryReach()). The other half run on a
// PipeWire-like one, which plays what it holds, and leaves the last 10 ms written unplayed as it
// runs a stream dry. (After a stall of its own PipeWire plays on from where it stopped, and the
// writer skips what it held past the soonest join, crossfading: heard as a catch-up here.)
//
// What is heard is judged across every join and gap, with bounds taken from the sound promised (a
// start rises over 10 ms, every other change and every rise after a gap over 60 ms), never from the
// constants that set it: no frame-to-frame step larger than the largest step of a change made with
// no stall (a rise, a fall); nothing written over the level asked (nor under it but in the fall
// that ends what is written ahead, and the rise after the stream ran dry); the first 5 ms heard
// after a gap and the last 5 ms before it each at least 20 dB under the tone on its side; what is
// written ahead ends silent; every start is given a voice. And the paths the sequences must reach
// are counted (a give-way, the writes crossfaded after it, a start alone in a stall, a start at the
// frame the sound resumes, what PulseAudio dropped, what PipeWire left unplayed): a run of the
// default sequences that enters one of them 0 times fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/RewriteJoin.h"
#include "tests/support/SeededSequences.h"

namespace {

using platform::AudioRenderer;
using platform::RewriteJoin;
using Frame = AudioRenderer::Frame;

constexpr Frame ms(double m) {
    return static_cast<Frame>(m * 44.1);
}

constexpr Frame kBuffer = ms(1000);     // what the writer keeps written ahead of the frame heard
constexpr Frame kRefill = ms(200);      // refilled once that much of it has played
constexpr Frame kMargin = ms(8);        // the room a write needs to reach the server in time
constexpr Frame kEventsEnd = ms(2000);  // changes are made until here, then every voice stops
constexpr Frame kEnd = ms(3300);        // every fall heard by then
constexpr Frame kTail = RewriteJoin::kTailFrames;
// A request this long after the one before follows a stall: the writer asks for a report first.
constexpr Frame kStalledRequestGap = ms(250);
// What PipeWire leaves unplayed of what was written as it runs a stream dry.
constexpr Frame kUnplayedEnd = ms(10);

// The sound promised, in the listener's terms: a start rises from silence over 10 ms, any other
// change glides over 60 ms, and so does every rise after a gap; the 5 ms on either side of a gap
// are 20 dB under the tone there (a whole 60 ms rise gives 35 dB).
constexpr Frame kStartRise = ms(10);
constexpr Frame kChange = ms(60);
constexpr Frame kGapEdge = ms(5);
constexpr double kUnderTheTone = 0.1;
// What the tone on either side of a gap is judged by: its loudest over this much.
constexpr Frame kToneSide = ms(150);

// The steepest frame-to-frame step of a rise (a start's rise, with a crossfade's ramp over it) and
// of a fall (one ramp, with a crossfade's over it), for gains up to 1.
const double kLargestRise =
    std::numbers::pi / 2 / static_cast<double>(kStartRise) + std::numbers::pi / 2 / kChange + 1e-4;
const double kLargestFall = std::numbers::pi / static_cast<double>(kChange) + 1e-4;
// A crossfade joins the samples written to a rendering that starts where the renderer wrote the
// voice, which a crossfade before it may have left a little behind or ahead: seen up to 6 % outside
// (0.5 dB) in 20000 sequences, where the faults this looks for are 10 to 20 dB. The bound is the
// stalled-server test's: within 1 dB.
constexpr double kLevelSlack = 1e-3;
constexpr double kLevelShare = 0.1;

// How often the sequences went each way that must be tried.
struct Paths {
    int giveWay = 0;             // a start found every place held and a fall gave way
    int writeAfterGiveWay = 0;   // a write crossfaded from the samples of a voice that gave way
    int refillAfterGiveWay = 0;  // that write a refill
    int startAlone = 0;          // a stall held one start and nothing else
    int startAtResume = 0;       // a start placed exactly where the sound resumed after a gap
    int dryGaps = 0;
    int readOnPastTheEnd = 0;        // PulseAudio's read index ran on past what was written
    int droppedBehindReadIndex = 0;  // PulseAudio dropped the first frames written after a gap
    int endLeftUnplayed = 0;         // PipeWire left the end of a run unplayed
};
Paths triedPaths;

class ToneSequence {
public:
    explicit ToneSequence(std::uint64_t seed) : rng_(seed) {
        dc_ = std::make_shared<platform::DecodedAudio>();
        dc_->channels = 1;
        dc_->samples.assign(1000, 1.0f);
        server_ = seed % 2 == 0 ? Server::PulseAudio : Server::PipeWire;
        lead_ = ms(uniform(20, 60));
        sinkLatency_ = ms(uniform(5, 25));
        transport_ = ms(uniform(0.05, 1));
        // Most sequences play a few voices at once; some, many (what the slots must hold).
        if (chance(0.3)) {
            mostLive_ = static_cast<size_t>(uniform(9, 13));
            startShare_ = 0.6;
        }
    }

    // Empty when every promise held, else the first one broken and where.
    std::string run() {
        append(kBuffer);
        while (t_ < kEnd && failure_.empty()) {
            t_ += ms(uniform(1, 12));
            if (stall_ != Stall::None && t_ >= stallUntil_) wake();
            if (stall_ == Stall::None) hear(dry_ ? std::min(t_, written_) : t_);
            if (stall_ == Stall::Application) hear(std::min(t_, written_));
            if (stall_ == Stall::None && !dry_ && t_ < kEventsEnd && chance(0.02)) beginStall();
            if (t_ < kEventsEnd) {
                if (sweep_) {
                    if (chance(0.25)) hover();
                } else if (startAlone_) {
                    // One start and nothing else in this stall.
                    if (!startedAlone_ && chance(0.05)) {
                        startVoice();
                        startedAlone_ = true;
                        ++triedPaths.startAlone;
                    }
                } else if (crowd_) {
                    crowd();
                } else if (chance(0.08)) {
                    ask();
                }
            } else {
                stopAll();
            }
            // The client thread writes what was asked once the server has answered, sooner or
            // later after the change.
            if (stall_ == Stall::None && rewriteFrom_ && chance(0.6)) rewrite();
            if (stall_ == Stall::None && written_ - t_ < kBuffer - kRefill) {
                if (rewriteFrom_) rewrite();
                append(t_ + kBuffer);
            }
        }
        if (failure_.empty()) {
            for (const Voice& v : voices_) {
                if (v.heard.at(heard_ - 1) != 0.0f) {
                    fail(heard_ - 1, v, "still sounds after every voice was stopped");
                    break;
                }
            }
        }
        if (failure_.empty()) judgeGaps();
        return failure_;
    }

private:
    // What was written of a voice, frame by frame, from its start (silence before it and after
    // what was written).
    struct Track {
        Frame base = 0;
        std::vector<float> values;

        float at(Frame t) const {
            const Frame i = t - base;
            return i < 0 || i >= static_cast<Frame>(values.size()) ? 0.0f
                                                                   : values[static_cast<size_t>(i)];
        }
        void set(Frame t, float value) {
            if (t < base) return;
            const auto i = static_cast<size_t>(t - base);
            if (i >= values.size()) {
                if (value == 0.0f) return;
                values.resize(std::max(i + 1, values.size() + static_cast<size_t>(kBuffer)), 0.0f);
            }
            values[i] = value;
        }
    };

    struct Voice {
        AudioRenderer::VoiceId id = -1;
        int number = 0;
        Track heard;              // what was written of it
        Frame lastSounding = -1;  // the last frame written not silent
        bool live = true;
        // What was asked last, and where the asks not yet written were placed; the levels asked
        // before it that were written before the next came (asked in turn, not merged), with
        // where the next was placed (the glide away from it).
        float asked = 0;
        Frame askedAt = 0;
        std::vector<std::pair<float, Frame>> inTurn;
        bool askedWritten = false;
        std::string story;  // what was asked of it, for a failure's message
    };

    // Where the stream ran dry: the first frame not heard before the gap, the first heard after.
    struct Gap {
        Frame from = 0;
        Frame to = 0;
        // The level each voice was asked as the rise was written: what it rises to, though a
        // change made during the rise (a stop) may keep it from getting there.
        std::vector<float> asked;
    };

    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    float level() {
        static constexpr float kLevels[] = {0.05f, 0.1f, 0.2f, 0.35f, 0.5f, 0.8f, 1.0f};
        return kLevels[std::uniform_int_distribution<size_t>(0, std::size(kLevels) - 1)(rng_)];
    }

    void beginStall() {
        // Mostly within what was written ahead; some run it dry.
        const Frame room = written_ - t_ - ms(20);
        const Frame length =
            chance(0.3) ? ms(uniform(100, 1500)) : std::min(ms(uniform(10, 1200)), room);
        if (length <= 0 || t_ + length >= kEnd - ms(300)) return;
        stall_ = chance(0.5) ? Stall::Server : Stall::Application;
        stallUntil_ = t_ + length;
        sweep_ = chance(0.3);
        startAlone_ = !sweep_ && chance(0.2);
        startedAlone_ = false;
        // Many tones sounding, and the stall takes them all away for others: every place ends up
        // held, by falls not yet written and starts.
        crowd_ = !sweep_ && !startAlone_ && live().size() >= 8 && chance(0.5);
        crowdStarts_ = 0;
        log_ << (stall_ == Stall::Server ? "server" : "application") << " stalls at " << t_
             << " until " << stallUntil_ << "\n";
        if (crowd_ && chance(0.5)) {
            // The application held up until just before what it wrote ahead runs out: the changes
            // are heard from its end, and the refill goes on over its fall.
            stall_ = Stall::Application;
            stallUntil_ = std::max(t_ + ms(10), written_ - ms(uniform(60, 200)));
        }
    }

    // As the engine places changes: never before the last, and no closer to it than half the
    // time between them.
    Frame place(Frame soonest) {
        Frame at = std::max(lastChange_, soonest);
        if (lastChange_ > 0 && t_ - lastChangeMade_ < ms(1000)) {
            at = std::max(at, lastChange_ + (t_ - lastChangeMade_) / 2);
        }
        lastChange_ = at;
        lastChangeMade_ = t_;
        return at;
    }
    Frame changeFrame() const { return std::min(t_ + lead_, written_); }
    Frame startFrame() const { return std::min(t_ + sinkLatency_ + kMargin, changeFrame()); }

    void changed(Frame at, bool start) {
        if (at >= written_) return;
        startsOnly_ = (!rewriteFrom_ || startsOnly_) && start;
        withStart_ = (rewriteFrom_ && withStart_) || start;
        rewriteFrom_ = rewriteFrom_ ? std::min(*rewriteFrom_, at) : at;
    }

    void asked(Voice& v, float gains, Frame at, const char* what) {
        if (v.askedWritten) v.inTurn.emplace_back(v.asked, at);
        v.askedAt = v.askedWritten ? at : std::min(v.askedAt, at);
        v.asked = gains;
        v.askedWritten = false;
        std::ostringstream line;
        line << " " << what << " " << gains << " at " << at << " (asked at " << t_ << ")";
        v.story += line.str();
    }

    void startVoice() {
        const float gains = level();
        const Frame at = place(startFrame());
        Voice v;
        v.id = renderer_.start(dc_, -1, {gains, gains}, at);
        v.number = static_cast<int>(voices_.size());
        // Nothing of it is written before its start (which only ever moves later).
        v.heard.base = at;
        if (v.id < 0) {
            voices_.push_back(std::move(v));
            fail(at, voices_.back(), "no slot for a start");
            return;
        }
        // A place held by a stop whose fall was never written: that fall gave way.
        for (const Voice& other : voices_) {
            if (other.id % AudioRenderer::kMaxVoices == v.id % AudioRenderer::kMaxVoices &&
                !other.live && !other.askedWritten && other.lastSounding >= 0) {
                ++triedPaths.giveWay;
                break;
            }
        }
        asked(v, gains, at, "started at");
        log_ << "start " << v.number << " id " << v.id << " at " << at << " t " << t_ << "\n";
        v.askedAt = at;  // its first ask: nothing before it to merge with
        voices_.push_back(std::move(v));
        changed(at, true);
    }

    void stopVoice(Voice& v, const char* what) {
        const Frame at = place(changeFrame());
        v.live = false;
        if (!renderer_.sounding(v.id, at)) return;
        renderer_.stop(v.id, at);
        asked(v, 0.0f, at, what);
        changed(at, false);
    }

    std::vector<Voice*> live() {
        std::vector<Voice*> voices;
        for (Voice& v : voices_) {
            if (v.live) voices.push_back(&v);
        }
        return voices;
    }

    void ask() {
        const std::vector<Voice*> sounding = live();
        const double pick = uniform(0, 1);
        if (sounding.empty() || (sounding.size() < mostLive_ && pick < startShare_)) {
            startVoice();
            return;
        }
        Voice& v = *sounding[std::uniform_int_distribution<size_t>(0, sounding.size() - 1)(rng_)];
        if (pick >= 0.75) {
            stopVoice(v, "stopped,");
            return;
        }
        const Frame at = place(changeFrame());
        if (!renderer_.sounding(v.id, at)) return;
        const float gains = level();
        renderer_.setGains(v.id, {gains, gains}, at);
        asked(v, gains, at, "set to");
        changed(at, false);
    }

    // The pointer moves on to the next band: the band under it stops and the next starts.
    void hover() {
        for (Voice* v : live()) stopVoice(*v, "left by the pointer,");
        startVoice();
    }

    // Every tone sounding stops, and up to ten others start, one by one.
    void crowd() {
        if (crowdStarts_ == 0) {
            for (Voice* v : live()) stopVoice(*v, "stopped for the crowd,");
            crowdStarts_ = 1;
        } else if (crowdStarts_ <= 10 && chance(0.3)) {
            startVoice();
            ++crowdStarts_;
        }
    }

    // The stall ends. The server catches up at once with what it missed (PipeWire plays on from
    // where it stopped, and the writer skips what it held past the soonest join, crossfading: heard
    // as a catch-up). A stream that ran dry played all that was written (but the end PipeWire
    // leaves unplayed), then silence, and goes on once the writer writes again.
    void wake() {
        const Stall stalled = stall_;
        stall_ = Stall::None;
        sweep_ = startAlone_ = crowd_ = false;
        stalledServer_ = stalledServer_ || stalled == Stall::Server;
        if (t_ <= written_) return;
        ranDry();
    }

    // The server played all that was written and ran on into silence.
    void ranDry() {
        endHeard_ = written_;
        if (server_ == Server::PipeWire) {
            endHeard_ = written_ - kUnplayedEnd;
            for (Voice& v : voices_) {
                for (Frame t = std::max(heard_, endHeard_); t < written_; ++t) v.heard.set(t, 0.0f);
            }
            ++triedPaths.endLeftUnplayed;
        }
        hear(written_);
        dry_ = true;
        log_ << "dry at " << written_ << " woke at " << t_ << "\n";
    }

    void stopAll() {
        for (Voice* v : live()) stopVoice(*v, "stopped at the end,");
    }

    void rewrite() {
        const Frame from = *rewriteFrom_;
        RewriteJoin::Timing timing;
        timing.from = from;
        timing.end = written_;
        timing.soonest = t_ + sinkLatency_ + kMargin;
        timing.lead = t_ + lead_;
        timing.renderFrames = ms(uniform(0, 2));
        timing.startsOnly = startsOnly_;
        timing.lastCrossfade = lastCrossfade_;
        const bool withStart = withStart_;
        rewriteFrom_.reset();
        startsOnly_ = false;
        withStart_ = false;
        if (from >= written_) return;
        const bool gaveWay = renderer_.gaveWayBefore().has_value();
        const RewriteJoin join = RewriteJoin::decide(renderer_, timing);
        if (join.atEnd) return;  // heard from the end of what was written, at the next refill
        if (join.join < heard_) {
            failure_ = "a rewrite joined at " + std::to_string(join.join) +
                       ", before the frame already heard " + std::to_string(heard_);
            return;
        }
        if (gaveWay && join.crossfade) ++triedPaths.writeAfterGiveWay;
        if (join.crossfade) lastCrossfade_ = join.join;
        // The server may take the rewrite a moment past the join (held up a little longer than
        // the lead covers): what it played before then was what was written before.
        // (Not one with a start: its 10 ms rise, which the listener waits for, is placed only a
        // margin after what the server took, and one landing late jumps into it.)
        const bool late = !withStart && chance(0.3);
        const Frame landsAt = join.join + (late ? ms(uniform(0.02, 0.9)) : 0);
        write(join.join, written_, join.crossfade, written_, landsAt);
    }

    // The server asks for more: the writer goes on over the fall that ended what it wrote, or
    // after it, rising, where the server had taken it.
    void append(Frame end) {
        if (written_ == 0) {
            write(0, end, false, 0);
            written_ = end;
            return;
        }
        // PulseAudio's read index, which runs on through a gap: its sink's latency ahead of what
        // is heard. Its report after a wake may come while it still catches up: up to that
        // latency behind after a stall of its own.
        const Frame read = t_ + sinkLatency_;
        std::optional<Frame> reach;
        Frame soonest = read + kMargin;
        // A request this long after the one before follows a stall: the writer asks for a report.
        const bool afterWakeReport = t_ - lastRefill_ > kStalledRequestGap;
        if (server_ == Server::PulseAudio && afterWakeReport) {
            const Frame behind =
                stalledServer_ ? ms(uniform(0, static_cast<double>(sinkLatency_) / 44.1)) : 0;
            // Whether it took the fall is judged from the report alone (what it had not run dry
            // of, it rewinds its sink over); the rise goes past what it may still read on.
            soonest = std::max(soonest, read - behind + kMargin + 2 * transport_);
            reach = RewriteJoin::dryReach(read - behind, sinkLatency_, kMargin + 2 * transport_);
        }
        stalledServer_ = false;
        lastRefill_ = t_;
        const bool gaveWay = renderer_.gaveWayBefore().has_value();
        // Starts placed where the sound resumes, as they stand before the writer moves anything.
        std::vector<Frame> placed;
        for (const Voice& v : voices_) {
            if (v.live && v.lastSounding < 0) placed.push_back(v.heard.base);
        }
        const Frame before = written_;
        const RewriteJoin::Append next =
            RewriteJoin::append(renderer_, written_, soonest, lastChange_, reach);
        if (!next.rises) {
            if (next.from < heard_) {
                failure_ = "a refill went on from " + std::to_string(next.from) +
                           ", before the frame already heard " + std::to_string(heard_);
                return;
            }
            if (next.crossfade) {
                lastCrossfade_ = next.from;
                if (gaveWay) ++triedPaths.refillAfterGiveWay;
            }
            written_ = end;
            write(next.from, end, next.crossfade, before);
            return;
        }
        // The stream ran dry, or is about to: what was written plays to its end (but what PipeWire
        // leaves of it), the timeline goes on after the skip, and the server takes the rise from
        // where it reads: PulseAudio from its read index, run on; PipeWire from what it is given.
        if (!dry_) {
            if (t_ >= written_ - kUnplayedEnd) {
                ranDry();
            } else {
                endHeard_ = written_;
            }
        }
        dry_ = false;
        ++triedPaths.dryGaps;
        if (next.from < written_ || next.from < before + next.skip) {
            failure_ = "a rise after a gap went on from " + std::to_string(next.from) +
                       ", before the end of what was written " + std::to_string(written_);
            return;
        }
        for (const Frame at : placed) {
            if (at == lastChange_ && next.from == before + next.skip) ++triedPaths.startAtResume;
        }
        if (server_ == Server::PulseAudio && read > before) ++triedPaths.readOnPastTheEnd;
        const Frame landsAt =
            server_ == Server::PulseAudio ? std::max(next.from, read + next.skip) : next.from;
        modelDryAt_ = next.from;
        written_ = next.from + kBuffer;
        write(next.from, written_, false, next.from);
        if (landsAt > next.from) {
            // Written behind the read index: dropped, silence.
            ++triedPaths.droppedBehindReadIndex;
            for (Voice& v : voices_) {
                for (Frame t = next.from; t < landsAt; ++t) v.heard.set(t, 0.0f);
            }
        }
        Gap gap{endHeard_, landsAt, {}};
        for (const Voice& v : voices_) gap.asked.push_back(v.asked);
        gaps_.push_back(std::move(gap));
        gapAt_ = landsAt;
        log_ << "rise from " << next.from << " heard from " << landsAt << " (skip " << next.skip
             << ")\n";
        // The frame heard now: the timeline goes on after the skip; PipeWire plays the rise as
        // it comes.
        t_ = server_ == Server::PulseAudio ? std::max(heard_, t_ + next.skip) : next.from;
        lastRefill_ = t_;
        (void)end;
    }

    // Writes frames from `from` to `end` of every voice over what was written there (which ran to
    // `before`), through the writer's fall at the end and its rise after a stream run dry, each
    // within what it may be heard at: between what was written before (the frame before, and what
    // is replaced but the fall that ended it), the last level asked, and the one asked before it
    // where that was written. Crossfaded over what was written, where `crossfade` says.
    void write(Frame from, Frame end, bool crossfade, Frame before, Frame landsAt = 0) {
        log_ << "t " << t_ << " heard " << heard_ << " write " << from << ".." << end << " xf "
             << crossfade << " before " << before << " model " << (modelDryAt_ ? *modelDryAt_ : -1)
             << "\n";
        for (Voice& v : voices_) {
            // Stopped, silent from here on, and written silent: nothing of it changes.
            if (!v.live && v.lastSounding < from && renderer_.gains(v.id, from).left == 0.0f)
                continue;
            auto& heard = v.heard;
            float lo = v.asked;
            float hi = v.asked;
            // A level asked in turn is still heard while the glide away from it, crossfaded,
            // runs: two ramps.
            for (const auto& [gains, left] : v.inTurn) {
                if (left < from - 2 * kChange) continue;
                lo = std::min(lo, gains);
                hi = std::max(hi, gains);
            }
            const float previous = from > 0 ? heard.at(from - 1) : 0.0f;
            lo = std::min(lo, previous);
            hi = std::max(hi, previous);
            for (Frame t = from; t < std::min(end, before - kTail); ++t) {
                lo = std::min(lo, heard.at(t));
                hi = std::max(hi, heard.at(t));
            }
            for (Frame t = from; t < end; ++t) {
                float now = renderer_.gains(v.id, t).left * RewriteJoin::gain(t, end);
                const float old = heard.at(t);
                if (crossfade && t - from < AudioRenderer::kRampFrames && t < before)
                    now = old + AudioRenderer::ramp(t - from) * (now - old);
                if (t < landsAt) continue;
                // Under what was asked only in the fall that ends what is written ahead, and where
                // the stream ran dry (this model's own judgement): the fall before, the rise after.
                const bool falls = t >= end - kTail || (modelDryAt_ && t >= *modelDryAt_ - kTail &&
                                                        t < *modelDryAt_ + kChange);
                if (failure_.empty() && (now > hi * (1 + kLevelShare) + kLevelSlack ||
                                         (!falls && now < lo * (1 - kLevelShare) - kLevelSlack))) {
                    std::ostringstream what;
                    what << "written at " << now << ", outside " << lo << " .. " << hi
                         << " (what was written before it and what was asked)";
                    fail(t, v, what.str());
                }
                heard.set(t, now);
                if (now != 0.0f) v.lastSounding = std::max(v.lastSounding, t);
            }
            const float last = heard.at(end - 1);
            if (last > 1e-3f && failure_.empty()) {
                std::ostringstream what;
                what << "what is written ahead ends at " << last << ", not in a fall";
                fail(end - 1, v, what.str());
            }
            if (!v.askedWritten && v.askedAt < end) v.askedWritten = true;
        }
        renderer_.markWritten(std::max(end, written_));
    }

    // The frames before `to` are heard: none of them can change any more.
    void hear(Frame to) {
        for (; heard_ < to && failure_.empty(); ++heard_) {
            for (const Voice& v : voices_) {
                if (heard_ > v.lastSounding + 1) continue;
                const Frame t = heard_;
                // After a gap (the stream ran dry), from the silence heard in it.
                const float before = t == 0 || t == gapAt_ ? 0.0f : v.heard.at(t - 1);
                const double step = double(v.heard.at(t)) - double(before);
                if (step > kLargestRise || -step > kLargestFall) {
                    std::ostringstream what;
                    what << "steps from " << before << " to " << v.heard.at(t)
                         << (v.heard.at(t) == 0.0f ? ": cut dead" : "");
                    fail(heard_, v, what.str());
                    break;
                }
            }
        }
    }

    // Each voice's loudest over [from, to).
    static float loudest(const Voice& v, Frame from, Frame to) {
        float most = 0.0f;
        for (Frame t = std::max<Frame>(from, 0); t < to; ++t) most = std::max(most, v.heard.at(t));
        return most;
    }

    // The last 5 ms heard before each gap and the first 5 ms after it, each at least 20 dB under
    // the tone on its side, voice by voice.
    void judgeGaps() {
        for (const Gap& gap : gaps_) {
            for (const Voice& v : voices_) {
                // A tone started after the sound resumed rises from its own start, as a start does.
                Frame sounds = gap.to;
                while (sounds < gap.to + kToneSide && v.heard.at(sounds) == 0.0f) ++sounds;
                const bool risesFromTheGap = sounds <= gap.to + 1;
                const float before = loudest(v, gap.from - kToneSide, gap.from);
                const float lastBefore = loudest(v, gap.from - kGapEdge, gap.from);
                const float after =
                    std::max(loudest(v, gap.to, std::min(gap.to + kToneSide, heard_)),
                             static_cast<size_t>(v.number) < gap.asked.size()
                                 ? gap.asked[static_cast<size_t>(v.number)]
                                 : 0.0f);
                const float firstAfter = loudest(v, gap.to, gap.to + kGapEdge);
                std::ostringstream what;
                if (lastBefore > kUnderTheTone * before + kLevelSlack) {
                    what << "ends at " << lastBefore << " in the last 5 ms before the gap "
                         << gap.from << ".." << gap.to << ", where the tone was " << before;
                    fail(gap.from, v, what.str());
                    return;
                }
                if (risesFromTheGap && firstAfter > kUnderTheTone * after + kLevelSlack) {
                    what << "comes back at " << firstAfter << " in the first 5 ms after the gap "
                         << gap.from << ".." << gap.to << ", where the tone rises to " << after;
                    fail(gap.to, v, what.str());
                    return;
                }
            }
        }
    }

    void fail(Frame at, const Voice& v, const std::string& what) {
        if (!failure_.empty()) return;
        if (std::getenv("ORVANE_TONE_SEQUENCE_LOG") != nullptr)
            std::printf("%s", log_.str().c_str());
        std::ostringstream line;
        line << "voice " << v.number << " at frame " << at << " " << what << "; it was" << v.story
             << "; " << (server_ == Server::PulseAudio ? "PulseAudio" : "PipeWire") << ", lead "
             << lead_ << ", sink latency " << sinkLatency_ << ", written to " << written_
             << ", heard to " << heard_ << ", now " << t_;
        failure_ = line.str();
    }

    std::mt19937_64 rng_;
    std::shared_ptr<platform::DecodedAudio> dc_;
    AudioRenderer renderer_;
    std::vector<Voice> voices_;
    enum class Server { PulseAudio, PipeWire };
    Server server_ = Server::PulseAudio;
    Frame lead_ = 0;
    Frame sinkLatency_ = 0;
    Frame transport_ = 0;
    Frame t_ = 0;        // the frame the writer takes as heard now (the clock)
    Frame heard_ = 0;    // every frame before it has been played
    Frame written_ = 0;  // the end of what was written
    enum class Stall { None, Server, Application };
    Stall stall_ = Stall::None;
    Frame stallUntil_ = 0;
    bool stalledServer_ = false;  // the server stalled since the last refill
    Frame lastRefill_ = 0;        // when the server last asked for more
    bool dry_ = false;            // the stream ran dry, and nothing was written since
    Frame endHeard_ = 0;          // where what was written before the gap stopped being heard
    bool sweep_ = false;          // the pointer sweeps across the bands in this stall
    bool startAlone_ = false;     // one start and nothing else in this stall
    bool startedAlone_ = false;
    bool crowd_ = false;  // every tone sounding stops in this stall, and others start
    int crowdStarts_ = 0;
    size_t mostLive_ = 3;
    double startShare_ = 0.15;  // of the changes asked, how many are starts
    Frame gapAt_ = -1;          // the stream ran dry before this frame
    std::vector<Gap> gaps_;
    std::optional<Frame> modelDryAt_;  // where this model says the stream ran dry
    std::optional<Frame> rewriteFrom_;
    bool startsOnly_ = false;
    bool withStart_ = false;  // a start is among the changes the next rewrite writes
    std::optional<Frame> lastCrossfade_;
    Frame lastChange_ = 0;
    Frame lastChangeMade_ = 0;
    std::string failure_;
    std::ostringstream log_;
};

// Where a refill goes on after what was written, one case at a time: over its fall while the
// server has not taken that; else where the sound resumes after the gap, which is the end, the
// stall's last change placed after it (the timeline skipping to it), or PulseAudio's reach (moved
// with that skip); every tone there, the one written before and the one started in the stall at
// that very frame, rising from silence over 60 ms (its first 5 ms 20 dB and more under its level).
TEST(ToneJoinSequences, ARefillAfterADryGapRisesWhereTheServerWillReadIt) {
    constexpr Frame kEndOfWritten = ms(1000);
    struct Case {
        const char* name;
        Frame soonest;
        Frame lastPlaced;
        std::optional<Frame> reach;
        Frame from;  // where the refill goes on
        bool rises;
        Frame skip;
    };
    constexpr Frame kFall = kEndOfWritten - kTail;
    const Case cases[] = {
        {"over the fall, not taken yet", kFall - ms(1), kFall - ms(100), std::nullopt, kFall, false,
         0},
        {"ran dry: from the end", kEndOfWritten + ms(50), kEndOfWritten, std::nullopt,
         kEndOfWritten, true, 0},
        {"changes placed after the end in the stall: from the last", kEndOfWritten + ms(50),
         kEndOfWritten + ms(300), std::nullopt, kEndOfWritten + ms(300), true, ms(300)},
        {"PulseAudio read on: from its reach", kEndOfWritten + ms(50), kEndOfWritten,
         kEndOfWritten + ms(500), kEndOfWritten + ms(500), true, 0},
        {"its reach moves with the skip", kEndOfWritten + ms(50), kEndOfWritten + ms(300),
         kEndOfWritten + ms(500), kEndOfWritten + ms(800), true, ms(300)},
        {"a reach short of the last change", kEndOfWritten + ms(50), kEndOfWritten + ms(300),
         kEndOfWritten + ms(100), kEndOfWritten + ms(400), true, ms(300)},
    };
    auto dc = std::make_shared<platform::DecodedAudio>();
    dc->channels = 1;
    dc->samples.assign(1000, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRenderer renderer;
        const auto before = renderer.start(dc, -1, {0.8f, 0.8f}, 0);
        renderer.markWritten(kEndOfWritten);
        // Started in the stall at its last change.
        const auto started = renderer.start(dc, -1, {0.5f, 0.5f}, c.lastPlaced);
        const RewriteJoin::Append next =
            RewriteJoin::append(renderer, kEndOfWritten, c.soonest, c.lastPlaced, c.reach);
        EXPECT_EQ(next.from, c.from);
        EXPECT_EQ(next.rises, c.rises);
        EXPECT_EQ(next.skip, c.skip);
        if (!c.rises) continue;
        for (const auto& [voice, level] : {std::pair{before, 0.8f}, std::pair{started, 0.5f}}) {
            EXPECT_EQ(renderer.gains(voice, next.from).left, 0.0f);
            EXPECT_LT(renderer.gains(voice, next.from + kGapEdge).left, kUnderTheTone * level);
            EXPECT_NEAR(renderer.gains(voice, next.from + kChange / 2).left, level / 2, 0.02f);
            EXPECT_FLOAT_EQ(renderer.gains(voice, next.from + kChange + ms(1)).left, level);
        }
    }
}

TEST(ToneJoinSequences, NothingIsHeardFromALevelNeverWrittenAndEveryStopFalls) {
    constexpr std::uint64_t kSequences = 250;
    const std::uint64_t count = testsupport::runSeededSequences(
        "sequences", kSequences, [](std::uint64_t seed) { return ToneSequence(seed).run(); });
    // Each path the sequences exist to try, and how often they took it.
    const std::vector<std::pair<const char*, int>> taken = {
        {"a fall gave way to a start (every place held)", triedPaths.giveWay},
        {"a write crossfaded from a voice that gave way", triedPaths.writeAfterGiveWay},
        {"a refill crossfaded from a voice that gave way", triedPaths.refillAfterGiveWay},
        {"a start alone in a stall", triedPaths.startAlone},
        {"a start at the frame the sound resumed", triedPaths.startAtResume},
        {"a gap: the stream ran dry", triedPaths.dryGaps},
        {"PulseAudio's read index ran on past what was written", triedPaths.readOnPastTheEnd},
        {"PipeWire left the end of a run unplayed", triedPaths.endLeftUnplayed},
    };
    // Where the rise after a gap is placed right, nothing written is ever behind the read index.
    std::printf("%6d  PulseAudio dropped what was written behind its read index\n",
                triedPaths.droppedBehindReadIndex);
    testsupport::expectEveryPathTaken(taken, count, kSequences);
}

}  // namespace
