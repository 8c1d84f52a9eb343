// Starts, level changes and stops of several voices at random moments, the sound server stalling
// for random spans meanwhile, each rewrite joined where the stream writer's own decision
// (RewriteJoin) puts it and rendered by the real renderer: thousands of seeded sequences, each
// heard frame by frame against what the tone output promises. A failure prints its seed;
// ORVANE_TONE_SEQUENCE_SEED=N runs that one sequence alone, ORVANE_TONE_SEQUENCES=N runs N from
// ORVANE_TONE_SEQUENCE_FIRST (1).
//
// The model of the stream around the two classes: the writer keeps about a second written ahead
// of the frame heard and refills it as the server asks; a change is placed a lead after the frame
// heard (at most at the end of what was written), as the engine places changes; a rewrite from the
// earliest change not yet written is made once the server answers, so never while it stalls; a
// stalled server plays nothing, and catches up at once as it wakes (never past what was written:
// a stream run dry is a gap no output can prevent). Each voice plays a constant signal, so what is
// written of it is its gains, and a crossfade is the writer's: from the samples written to the new
// ones over one ramp.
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

namespace {

using platform::AudioRenderer;
using platform::RewriteJoin;
using Frame = AudioRenderer::Frame;

constexpr Frame ms(double m) {
    return static_cast<Frame>(m * 44.1);
}

constexpr Frame kRamp = AudioRenderer::kRampFrames;
constexpr Frame kBuffer = ms(1000);     // what the writer keeps written ahead of the frame heard
constexpr Frame kRefill = ms(200);      // refilled once that much of it has played
constexpr Frame kMargin = ms(8);        // the room a write needs to reach the server in time
constexpr Frame kEventsEnd = ms(2000);  // changes are made until here, then every voice stops
constexpr Frame kEnd = ms(3300);        // every fall heard by then
constexpr Frame kTimeline = kEnd + kBuffer + ms(100);
constexpr int kMostLive = 3;

// The steepest frame-to-frame step of a rise (a start's short ramp, with a crossfade's ramp over
// it) and of a fall (one ramp, with a crossfade's over it), for gains up to 1.
const double kLargestRise =
    std::numbers::pi / 2 / AudioRenderer::kStartRampFrames + std::numbers::pi / 2 / kRamp + 1e-4;
const double kLargestFall = std::numbers::pi / kRamp + 1e-4;
// A crossfade joins the samples written to a rendering that starts where the renderer wrote the
// voice, which a crossfade before it may have left a little behind or ahead: seen up to 6 % outside
// (0.5 dB) in 20000 sequences, where the faults this looks for are 10 to 20 dB. The bound is the
// stalled-server test's: within 1 dB.
constexpr double kLevelSlack = 1e-3;
constexpr double kLevelShare = 0.1;

class ToneSequence {
public:
    explicit ToneSequence(std::uint64_t seed) : rng_(seed) {
        dc_ = std::make_shared<platform::DecodedAudio>();
        dc_->channels = 1;
        dc_->samples.assign(1000, 1.0f);
        lead_ = ms(uniform(20, 60));
        sinkLatency_ = ms(uniform(5, 25));
    }

    // Empty when every promise held, else the first one broken and where.
    std::string run() {
        append(kBuffer);
        while (t_ < kEnd && failure_.empty()) {
            t_ += ms(uniform(1, 12));
            if (stalled_ && t_ >= stallUntil_) stalled_ = false;
            if (!stalled_) hear(t_);
            if (!stalled_ && t_ < kEventsEnd && chance(0.012)) {
                // Never past what was written: the server would run the stream dry.
                const Frame room = written_ - t_ - ms(20);
                const Frame length = std::min(ms(uniform(100, 1200)), room);
                if (length > 0) {
                    stalled_ = true;
                    stallUntil_ = t_ + length;
                }
            }
            if (t_ < kEventsEnd) {
                if (chance(0.08)) ask();
            } else {
                stopAll();
            }
            // The client thread writes what was asked once the server has answered, sooner or
            // later after the change.
            if (!stalled_ && rewriteFrom_ && chance(0.6)) rewrite();
            if (!stalled_ && written_ - t_ < kBuffer - kRefill) {
                if (rewriteFrom_) rewrite();
                append(t_ + kBuffer);
            }
        }
        if (failure_.empty()) {
            for (const Voice& v : voices_) {
                if (v.heard[static_cast<size_t>(heard_ - 1)] != 0.0f) {
                    fail(heard_ - 1, v, "still sounds after every voice was stopped");
                    break;
                }
            }
        }
        return failure_;
    }

private:
    struct Voice {
        AudioRenderer::VoiceId id = -1;
        int number = 0;
        std::vector<float> heard;  // what was written of it, frame by frame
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

    double uniform(double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    float level() {
        static constexpr float kLevels[] = {0.05f, 0.1f, 0.2f, 0.35f, 0.5f, 0.8f, 1.0f};
        return kLevels[std::uniform_int_distribution<size_t>(0, std::size(kLevels) - 1)(rng_)];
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

    void ask() {
        std::vector<Voice*> live;
        for (Voice& v : voices_) {
            if (v.live) live.push_back(&v);
        }
        const double pick = uniform(0, 1);
        if (live.empty() || (live.size() < kMostLive && pick < 0.15)) {
            const float gains = level();
            const Frame at = place(startFrame());
            Voice v;
            v.id = renderer_.start(dc_, -1, {gains, gains}, at);
            v.number = static_cast<int>(voices_.size());
            v.heard.assign(static_cast<size_t>(kTimeline), 0.0f);
            if (v.id < 0) {
                voices_.push_back(std::move(v));
                fail(at, voices_.back(), "no slot for a start");
                return;
            }
            asked(v, gains, at, "started at");
            v.askedAt = at;  // its first ask: nothing before it to merge with
            voices_.push_back(std::move(v));
            changed(at, true);
            return;
        }
        Voice& v = *live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng_)];
        const Frame at = place(changeFrame());
        if (!renderer_.sounding(v.id, at)) return;
        if (pick < 0.75) {
            const float gains = level();
            renderer_.setGains(v.id, {gains, gains}, at);
            asked(v, gains, at, "set to");
        } else {
            renderer_.stop(v.id, at);
            v.live = false;
            asked(v, 0.0f, at, "stopped,");
        }
        changed(at, false);
    }

    void stopAll() {
        for (Voice& v : voices_) {
            if (!v.live) continue;
            const Frame at = place(changeFrame());
            v.live = false;
            if (!renderer_.sounding(v.id, at)) continue;
            renderer_.stop(v.id, at);
            asked(v, 0.0f, at, "stopped at the end,");
            changed(at, false);
        }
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
        rewriteFrom_.reset();
        startsOnly_ = false;
        if (from >= written_) return;
        const RewriteJoin join = RewriteJoin::decide(renderer_, timing);
        if (join.atEnd) return;  // heard from the end of what was written, at the next refill
        if (join.join < heard_) {
            failure_ = "a rewrite joined at " + std::to_string(join.join) +
                       ", before the frame already heard " + std::to_string(heard_);
            return;
        }
        if (join.crossfade) lastCrossfade_ = join.join;
        write(join.join, written_, join.crossfade);
    }

    void append(Frame end) {
        write(written_, end, false);
        written_ = end;
    }

    // Writes frames from `from` to `end` of every voice over what was written there, each within
    // what it may be heard at: between what was written before (the frame before, and what is
    // replaced), the last level asked, and the one asked before it where that was written.
    void write(Frame from, Frame end, bool crossfade) {
        for (Voice& v : voices_) {
            auto& heard = v.heard;
            float lo = v.asked;
            float hi = v.asked;
            // A level asked in turn is still heard while the glide away from it, crossfaded,
            // runs: two ramps.
            for (const auto& [gains, left] : v.inTurn) {
                if (left < from - 2 * kRamp) continue;
                lo = std::min(lo, gains);
                hi = std::max(hi, gains);
            }
            const float before = from > 0 ? heard[static_cast<size_t>(from - 1)] : 0.0f;
            lo = std::min(lo, before);
            hi = std::max(hi, before);
            for (Frame t = from; t < end; ++t) {
                lo = std::min(lo, heard[static_cast<size_t>(t)]);
                hi = std::max(hi, heard[static_cast<size_t>(t)]);
            }
            for (Frame t = from; t < end; ++t) {
                float now = renderer_.gains(v.id, t).left;
                const float old = heard[static_cast<size_t>(t)];
                if (crossfade && t - from < kRamp)
                    now = old + AudioRenderer::ramp(t - from) * (now - old);
                if (failure_.empty() && (now > hi * (1 + kLevelShare) + kLevelSlack ||
                                         now < lo * (1 - kLevelShare) - kLevelSlack)) {
                    std::ostringstream what;
                    what << "written at " << now << ", outside " << lo << " .. " << hi
                         << " (what was written before it and what was asked)";
                    fail(t, v, what.str());
                }
                heard[static_cast<size_t>(t)] = now;
            }
            if (!v.askedWritten && v.askedAt < end) v.askedWritten = true;
        }
        renderer_.markWritten(std::max(end, written_));
    }

    // The frames before `to` are heard: none of them can change any more.
    void hear(Frame to) {
        for (; heard_ < to && failure_.empty(); ++heard_) {
            for (const Voice& v : voices_) {
                const auto t = static_cast<size_t>(heard_);
                const double step = t == 0 ? 0.0 : double(v.heard[t]) - double(v.heard[t - 1]);
                if (step > kLargestRise || -step > kLargestFall) {
                    std::ostringstream what;
                    what << "steps from " << v.heard[t - 1] << " to " << v.heard[t]
                         << (v.heard[t] == 0.0f ? ": cut dead" : "");
                    fail(heard_, v, what.str());
                    break;
                }
            }
        }
    }

    void fail(Frame at, const Voice& v, const std::string& what) {
        if (!failure_.empty()) return;
        std::ostringstream line;
        line << "voice " << v.number << " at frame " << at << " " << what << "; it was" << v.story
             << "; lead " << lead_ << ", written to " << written_ << ", heard to " << heard_
             << ", now " << t_;
        failure_ = line.str();
    }

    std::mt19937_64 rng_;
    std::shared_ptr<platform::DecodedAudio> dc_;
    AudioRenderer renderer_;
    std::vector<Voice> voices_;
    Frame lead_ = 0;
    Frame sinkLatency_ = 0;
    Frame t_ = 0;        // the frame the writer takes as heard now (the clock)
    Frame heard_ = 0;    // every frame before it has been played
    Frame written_ = 0;  // the end of what was written
    bool stalled_ = false;
    Frame stallUntil_ = 0;
    std::optional<Frame> rewriteFrom_;
    bool startsOnly_ = false;
    std::optional<Frame> lastCrossfade_;
    Frame lastChange_ = 0;
    Frame lastChangeMade_ = 0;
    std::string failure_;
};

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

TEST(ToneJoinSequences, NothingIsHeardFromALevelNeverWrittenAndEveryStopFalls) {
    // The same sequences on every run, so that a run is repeatable; ORVANE_TONE_SEQUENCE_FIRST
    // tries others.
    const std::uint64_t first = fromEnvironment("ORVANE_TONE_SEQUENCE_SEED",
                                                fromEnvironment("ORVANE_TONE_SEQUENCE_FIRST", 1));
    const std::uint64_t count = std::getenv("ORVANE_TONE_SEQUENCE_SEED") != nullptr
                                    ? 1
                                    : fromEnvironment("ORVANE_TONE_SEQUENCES", 400);
    int failed = 0;
    for (std::uint64_t seed = first; seed < first + count && failed < 3; ++seed) {
        const std::string failure = ToneSequence(seed).run();
        if (failure.empty()) continue;
        ++failed;
        ADD_FAILURE() << "ORVANE_TONE_SEQUENCE_SEED=" << seed << ": " << failure;
    }
    std::printf("%llu sequences from seed %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(first));
}

}  // namespace
