// The mixing function of the sound outputs: starts, stops and changes ramp instead of jumping,
// a change leaves what comes before it untouched (what an output that rewrites its buffer
// relies on), and loops tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/app/audio/AudioRenderer.h"

namespace {

using platform::AudioRenderer;
using platform::DecodedAudio;

std::shared_ptr<const DecodedAudio> audio(int channels, std::vector<float> samples) {
    auto a = std::make_shared<DecodedAudio>();
    a->channels = channels;
    a->samples = std::move(samples);
    return a;
}

std::vector<float> render(const AudioRenderer& r, AudioRenderer::Frame from, int frames) {
    std::vector<float> out(2 * static_cast<size_t>(frames), -1.0f);
    r.render(from, out.data(), frames);
    return out;
}

TEST(AudioRenderer, StartAndStopRampBetweenSilenceAndTheVoiceLevel) {
    // A start rises over the short ramp (the tone is heard at once), a stop falls over the
    // long one.
    constexpr int kRise = AudioRenderer::kStartRampFrames;
    constexpr int kRamp = AudioRenderer::kRampFrames;
    constexpr int kStop = 100 + 2 * kRamp;
    constexpr int kEnd = kStop + 2 * kRamp;
    struct Case {
        const char* name;
        std::shared_ptr<const DecodedAudio> source;  // full scale on both channels
        AudioRenderer::Gains gains;
    };
    const Case cases[] = {
        {"mono", audio(1, std::vector<float>(1000, 1.0f)), {1.0f, 0.5f}},
        {"stereo", audio(2, std::vector<float>(2000, 1.0f)), {0.25f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRenderer r;
        const auto voice = r.start(c.source, -1, c.gains, 100);
        auto out = render(r, 0, kStop);
        r.markWritten(kStop);
        r.stop(voice, kStop);
        const auto rest = render(r, kStop, kEnd - kStop);
        out.insert(out.end(), rest.begin(), rest.end());
        for (int ch = 0; ch < 2; ++ch) {
            const float level = ch == 0 ? c.gains.left : c.gains.right;
            float largestStep = 0;
            float largestBend = 0;  // second difference: a corner shows as a spike
            for (int t = 2; t < kEnd; ++t) {
                const float step = out[2 * t + ch] - out[2 * t - 2 + ch];
                const float before = out[2 * t - 2 + ch] - out[2 * t - 4 + ch];
                largestStep = std::max(largestStep, std::abs(step));
                largestBend = std::max(largestBend, std::abs(step - before));
            }
            // No jump between silence and the level: the raised cosine's steepest step, pi / 2
            // ramp steps, at most; and no corner where it leaves or reaches a level.
            EXPECT_LE(largestStep, level * std::numbers::pi_v<float> / 2 / kRise + 1e-6f) << ch;
            EXPECT_LE(largestBend, level * 5.0f / (kRise * kRise) + 1e-6f) << ch;
            EXPECT_EQ(out[2 * 99 + ch], 0.0f);
            EXPECT_EQ(out[2 * 100 + ch], 0.0f) << "the ramp starts from silence";
            EXPECT_GT(out[2 * 101 + ch], 0.0f) << "and sounds from the next frame";
            EXPECT_NEAR(out[2 * (100 + kRise / 2) + ch], level / 2, level / kRise);
            EXPECT_FLOAT_EQ(out[2 * (100 + kRise) + ch], level);
            // The fall is the long ramp's: its steps are a sixth of the rise's.
            float largestFall = 0;
            for (int t = kStop + 1; t < kEnd; ++t) {
                largestFall =
                    std::max(largestFall, std::abs(out[2 * t + ch] - out[2 * t - 2 + ch]));
            }
            EXPECT_LE(largestFall, level * std::numbers::pi_v<float> / 2 / kRamp + 1e-6f) << ch;
            EXPECT_FLOAT_EQ(out[2 * kStop + ch], level);
            EXPECT_NEAR(out[2 * (kStop + kRamp / 2) + ch], level / 2, level / kRamp);
            for (int t = kStop + kRamp; t < kEnd; ++t) ASSERT_EQ(out[2 * t + ch], 0.0f) << t;
        }
        EXPECT_FALSE(r.sounding(voice, kStop)) << "a stopped voice is not playing";
        EXPECT_EQ(r.silentFrom(0), kStop + kRamp);
    }
}

TEST(AudioRenderer, ALandingLateInARampJumpsByTheRampsShareOfTheChange) {
    // An output that splices a rewrite in t frames after the change hears the old rendering
    // up to there and the new one after: the jump is ramp(t) of the change, growing from
    // nothing, and all of it only once the ramp is missed.
    constexpr int kRamp = AudioRenderer::kRampFrames;
    const auto dc = audio(1, std::vector<float>(100, 1.0f));
    AudioRenderer r;
    const auto voice = r.start(dc, -1, {0.8f, 0.8f}, 0);
    const auto before = render(r, 2 * kRamp, 2 * kRamp);
    r.markWritten(4 * kRamp);
    r.setGains(voice, {0.0f, 0.4f}, 2 * kRamp);
    const auto after = render(r, 2 * kRamp, 2 * kRamp);
    struct Case {
        int late;
        float share;  // of the change, at most
    };
    for (const Case& c : {Case{0, 0.0f}, Case{kRamp / 20, 0.0062f}, Case{kRamp / 10, 0.025f},
                          Case{kRamp / 5, 0.096f}, Case{kRamp / 2, 0.5f}, Case{kRamp, 1.0f}}) {
        SCOPED_TRACE(c.late);
        const auto at = static_cast<size_t>(c.late);
        EXPECT_NEAR(after[2 * at] - before[2 * at], -0.8f * AudioRenderer::ramp(c.late), 1e-6f);
        EXPECT_LE(std::abs(after[2 * at] - before[2 * at]), 0.8f * c.share + 1e-6f);
        EXPECT_LE(std::abs(after[2 * at + 1] - before[2 * at + 1]), 0.4f * c.share + 1e-6f);
    }
    EXPECT_EQ(AudioRenderer::ramp(-5), 0.0f);
    EXPECT_EQ(AudioRenderer::ramp(kRamp + 5), 1.0f);
}

TEST(AudioRenderer, RewritingFromAChangeContinuesWhatWasWrittenBeforeIt) {
    // An output writes far ahead, then a change lands inside what it wrote: what it renders
    // again from there must be what rendering straight through would have given, and join
    // what was written before the change without a jump.
    std::vector<float> sine(4410);
    for (size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0));
    }
    const auto tone = audio(1, sine);
    AudioRenderer ahead;
    const auto voice = ahead.start(tone, -1, {1.0f, 1.0f}, 0);
    const auto written = render(ahead, 0, 8000);
    ahead.markWritten(8000);
    ahead.setGains(voice, {0.0f, 0.5f}, 3000);  // the pan and volume move
    const auto rewritten = render(ahead, 3000, 5000);

    AudioRenderer straight;
    const auto same = straight.start(tone, -1, {1.0f, 1.0f}, 0);
    const auto before = render(straight, 0, 3000);
    straight.markWritten(3000);
    straight.setGains(same, {0.0f, 0.5f}, 3000);
    EXPECT_EQ(render(straight, 3000, 5000), rewritten);
    EXPECT_EQ(std::vector<float>(written.begin(), written.begin() + 2 * 3000), before);

    // The glide has no jump, and the new gains hold after it.
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_LT(std::abs(rewritten[static_cast<size_t>(ch)] - written[2 * 2999 + ch]), 0.07f);
        for (size_t t = 1; t < AudioRenderer::kRampFrames; ++t) {
            ASSERT_LT(std::abs(rewritten[2 * t + ch] - rewritten[2 * t - 2 + ch]), 0.07f) << t;
        }
    }
    const size_t after = AudioRenderer::kRampFrames + 10;
    EXPECT_NEAR(rewritten[2 * after], 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(rewritten[2 * after + 1], 0.5f * written[2 * (3000 + after) + 1]);
}

TEST(AudioRenderer, AStartMovedLaterRisesFromThereAndLeavesWhatCameBeforeAsItWas) {
    // An output that finds a start's frame already played moves the start to where it can still
    // land: it must then rise from silence there (no mid-rise jump) to the gains asked last, leave
    // every frame before untouched, and leave alone a start already written.
    const auto dc = audio(1, std::vector<float>(100, 1.0f));
    constexpr int kRise = AudioRenderer::kStartRampFrames;
    struct Case {
        const char* name;
        bool written;  // the start was written before the move
        bool glided;   // a volume change came after the start
        bool stopped;  // a stop came after the start
        AudioRenderer::Frame placed;
        int moved;
        float level;  // heard from the join on; 0: never heard
    };
    const Case cases[] = {
        {"a start alone, passed", false, false, false, 1000, 1, 0.5f},
        {"already written", true, false, false, 1000, 0, 0.5f},
        {"changed since: rises to the gains asked last", false, true, false, 1000, 1, 0.4f},
        {"stopped since: never heard", false, false, true, 1000, 1, 0.0f},
        {"at the join itself", false, false, false, 1200, 0, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRenderer r;
        const auto other = r.start(dc, -1, {0.25f, 0.25f}, 0);  // sounding throughout
        r.markWritten(c.placed);
        const auto voice = r.start(dc, 9, {0.5f, 0.5f}, c.placed);  // 1000 frames
        if (c.written) r.markWritten(c.placed + 100);
        if (c.glided) r.setGains(voice, {0.4f, 0.4f}, c.placed + 10);
        if (c.stopped) r.stop(voice, c.placed + 10);
        const auto before = render(r, 0, 3000);
        EXPECT_EQ(r.delayChanges(1200), c.moved);
        const auto after = render(r, 0, 3000);
        if (c.moved == 0 || c.level == 0) {
            EXPECT_EQ(after, before);
            EXPECT_TRUE(r.sounding(voice, 1200) == (c.level > 0));
            continue;
        }
        for (int t = kRise; t < 1200; ++t) ASSERT_FLOAT_EQ(after[2 * t], 0.25f) << t;
        for (int t = 1200; t < 1200 + kRise; ++t) {
            ASSERT_FLOAT_EQ(after[2 * t], 0.25f + c.level * AudioRenderer::ramp(t - 1200, kRise))
                << t;
        }
        EXPECT_FLOAT_EQ(after[2 * (1200 + kRise)], 0.25f + c.level);
        EXPECT_TRUE(r.sounding(voice, 1200 + 1000 - 1)) << "its loops end later by as much";
        EXPECT_FALSE(r.sounding(voice, 1200 + 1000));
        EXPECT_TRUE(r.sounding(other, 5000));
    }
}

TEST(AudioRenderer, ChangesMovedToWhereTheOutputCanStillJoinRampFromThereFromWhatCameBefore) {
    // An output that finds everything it wrote before `to` already played moves the changes not
    // yet written to `to`: what renders before `to` must stay what was rendered (and written)
    // there before them, and from `to` on each change must ramp as if placed there, so the join
    // is no step. A change written already, or placed at `to` or later, is left where it is.
    const auto dc = audio(1, std::vector<float>(100, 1.0f));
    constexpr AudioRenderer::Frame kTo = 1200;
    enum class Kind { Stop, Glide, Start, StartAndStop };
    struct Case {
        const char* name;
        Kind kind;
        AudioRenderer::Frame placed;
        int moved;
        bool written = false;  // the change was written before the move
    };
    const Case cases[] = {
        {"a stop passed", Kind::Stop, 1100, 1},
        {"a glide passed", Kind::Glide, 1100, 1},
        {"a start passed", Kind::Start, 1100, 1},
        {"a start and its stop passed", Kind::StartAndStop, 1050, 1},
        {"a stop written already", Kind::Stop, 1100, 0, true},
        {"a stop at the join itself", Kind::Stop, kTo, 0},
    };
    constexpr int kFrames = 1200 + 2 * AudioRenderer::kRampFrames;
    // The case's change made at frame `at` on a renderer with a voice sounding at 0.5 since 0.
    const auto make = [&](const Case& c, AudioRenderer::Frame at) {
        auto r = std::make_unique<AudioRenderer>();
        const auto sounding = r->start(dc, -1, {0.5f, 0.5f}, 0);
        r->markWritten(kFrames);  // the output wrote it on, at 0.5, past `to`
        switch (c.kind) {
            case Kind::Stop:
                r->stop(sounding, at);
                break;
            case Kind::Glide:
                r->setGains(sounding, {0.1f, 0.1f}, at);
                break;
            case Kind::Start:
                r->start(dc, -1, {0.25f, 0.25f}, at);
                break;
            case Kind::StartAndStop:
                r->stop(r->start(dc, -1, {0.25f, 0.25f}, at), at + 50);
                break;
        }
        if (c.written) r->markWritten(kFrames);
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto moved = make(c, c.placed);
        const auto before = render(*moved, 0, kFrames);
        EXPECT_EQ(moved->delayChanges(kTo), c.moved);
        const auto after = render(*moved, 0, kFrames);
        if (c.moved == 0) {
            EXPECT_EQ(after, before);
            continue;
        }
        // Before `to`: as written before the change, the voice at 0.5 alone once risen.
        for (AudioRenderer::Frame t = AudioRenderer::kStartRampFrames; t < kTo; ++t) {
            ASSERT_FLOAT_EQ(after[static_cast<size_t>(2 * t)], 0.5f) << t;
        }
        // From `to`: as the change placed there gives it (a start and its stop: never heard).
        const auto placedAtJoin = c.kind == Kind::StartAndStop
                                      ? make({c.name, Kind::Start, 0, 0}, kFrames)
                                      : make(c, kTo);
        EXPECT_EQ(after, render(*placedAtJoin, 0, kFrames));
        // The largest step between two frames is the ramp's, nowhere the change's whole.
        float largest = 0;
        for (size_t i = 2; i < after.size(); i += 2) {
            largest = std::max(largest, std::abs(after[i] - after[i - 2]));
        }
        EXPECT_LT(largest, 0.01f);
    }
}

TEST(AudioRenderer, ChangesPiledUpInOneSpanAreMovedAsOneRampFromWhatWasWrittenToWhatIsAskedNow) {
    // Several changes placed in the span an output finds already played: each was made from the
    // gains the one before had reached, which were never written. From `to` on the voice glides
    // once, from the gains written there to the last asked (or silence), never past either: no
    // step, no burst over the louder of the two.
    const auto dc = audio(1, std::vector<float>(100, 1.0f));
    constexpr int kRamp = AudioRenderer::kRampFrames;
    constexpr int kRise = AudioRenderer::kStartRampFrames;
    constexpr AudioRenderer::Frame kFrom = 1000;
    constexpr AudioRenderer::Frame kTo = kFrom + 3 * kRamp;
    constexpr AudioRenderer::Frame kEnd = kTo + 2 * kRamp;
    // Placed a ramp and more apart, so that each had ended the one before where it was placed.
    constexpr AudioRenderer::Frame kApart = kRamp + 100;
    enum class Ask { Gains, Stop };
    struct Step {
        Ask ask;
        float gains;
    };
    struct Case {
        const char* name;
        float written;  // the voice's level, written through `to`; 0: started in the span
        std::vector<Step> steps;
        float heard;  // after the ramp
    };
    const Case cases[] = {
        {"lowered then raised back", 0.5f, {{Ask::Gains, 0.1f}, {Ask::Gains, 0.5f}}, 0.5f},
        {"raised then lowered back", 0.1f, {{Ask::Gains, 0.5f}, {Ask::Gains, 0.1f}}, 0.1f},
        {"lowered then stopped", 0.5f, {{Ask::Gains, 0.1f}, {Ask::Stop, 0}}, 0.0f},
        {"lowered, raised, lowered again",
         0.5f,
         {{Ask::Gains, 0.1f}, {Ask::Gains, 0.8f}, {Ask::Gains, 0.3f}},
         0.3f},
        {"raised then stopped", 0.1f, {{Ask::Gains, 0.8f}, {Ask::Stop, 0}}, 0.0f},
        {"started then raised", 0.0f, {{Ask::Gains, 0.8f}}, 0.8f},
        {"started, changed, stopped", 0.0f, {{Ask::Gains, 0.8f}, {Ask::Stop, 0}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRenderer r;
        const bool started = c.written == 0;
        auto voice = started ? -1 : r.start(dc, -1, {c.written, c.written}, 0);
        r.markWritten(kTo);
        AudioRenderer::Frame at = kFrom + 10;
        if (started) {
            voice = r.start(dc, -1, {0.25f, 0.25f}, at);
            at += kApart;
        }
        for (const Step& step : c.steps) {
            if (step.ask == Ask::Stop) {
                r.stop(voice, at);
            } else {
                r.setGains(voice, {step.gains, step.gains}, at);
            }
            at += kApart;
        }
        ASSERT_LT(at - kApart, kTo);
        EXPECT_EQ(r.delayChanges(kTo), 1);
        const auto out = render(r, 0, kEnd);
        const auto left = [&](AudioRenderer::Frame t) { return out[static_cast<size_t>(2 * t)]; };
        // Before `to`: as written.
        for (AudioRenderer::Frame t = kRise; t < kTo; ++t) ASSERT_FLOAT_EQ(left(t), c.written) << t;
        // From `to`: one ramp to what was asked last, never past either end, no larger step than
        // that ramp's steepest (the short rise for a voice never written), the join with what was
        // written included.
        const float change = std::abs(c.heard - c.written);
        const int length = started ? kRise : kRamp;
        float largestStep = 0;
        float peak = 0;
        for (AudioRenderer::Frame t = kTo; t < kEnd; ++t) {
            const float before = t == kTo ? c.written : left(t - 1);
            largestStep = std::max(largestStep, std::abs(left(t) - before));
            peak = std::max(peak, left(t));
        }
        EXPECT_LE(largestStep, change * std::numbers::pi_v<float> / 2 / length + 1e-6f);
        EXPECT_LE(peak, std::max(c.written, c.heard) + 1e-6f);
        EXPECT_NEAR(left(kTo + length / 2), (c.written + c.heard) / 2, change / length + 1e-6f);
        for (AudioRenderer::Frame t = kTo + length; t < kEnd; ++t) {
            ASSERT_FLOAT_EQ(left(t), c.heard) << t;
        }
        EXPECT_EQ(r.sounding(voice, kEnd), c.heard > 0);
        EXPECT_EQ(r.silentFrom(kTo), c.heard > 0 ? INT64_MAX : (started ? kTo : kTo + kRamp));
    }
}

TEST(AudioRenderer, AfterRunningDryEveryVoiceFromTheGapOnRisesFromSilenceOverSixtyMilliseconds) {
    // The stream ran dry at kDry: what follows is heard from silence. A voice written before the
    // gap, one started in it (moved to kDry) and one started exactly there (where the stall's last
    // change puts it) rise alike over 60 ms: 5 ms after the gap each is still over 30 dB under
    // its level, half way up at 30 ms, up from 60 ms. One started later rises from its start as a
    // start does (10 ms).
    const auto dc = audio(1, std::vector<float>(100, 1.0f));
    constexpr AudioRenderer::Frame kDry = 44100;
    constexpr AudioRenderer::Frame kMs = 441 / 10;
    enum class Started { Before, InTheGap, AtTheGap, After };
    struct Case {
        const char* name;
        Started started;
        AudioRenderer::Frame riseFrom;  // where it is heard rising from silence
        AudioRenderer::Frame riseMs;    // over how long
    };
    const Case cases[] = {
        {"written before the gap", Started::Before, kDry, 60},
        {"started in the gap", Started::InTheGap, kDry, 60},
        {"started where the sound resumes", Started::AtTheGap, kDry, 60},
        {"started after it", Started::After, kDry + 20 * kMs, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRenderer r;
        AudioRenderer::VoiceId voice = -1;
        if (c.started == Started::Before) voice = r.start(dc, -1, {0.8f, 0.8f}, 0);
        r.markWritten(kDry);
        if (c.started == Started::InTheGap) voice = r.start(dc, -1, {0.8f, 0.8f}, kDry - 300);
        if (c.started == Started::AtTheGap) voice = r.start(dc, -1, {0.8f, 0.8f}, kDry);
        if (c.started == Started::After) voice = r.start(dc, -1, {0.8f, 0.8f}, c.riseFrom);
        ASSERT_GE(voice, 0);
        r.ranDry(kDry);
        const auto out = render(r, kDry, static_cast<int>(200 * kMs));
        const auto at = [&](AudioRenderer::Frame t) {
            return out[static_cast<size_t>(2 * (t - kDry))];
        };
        const AudioRenderer::Frame rise = c.riseMs * kMs;
        EXPECT_EQ(at(c.riseFrom), 0.0f);
        // Where a raised cosine over the rise's length is at a twelfth and at a half.
        EXPECT_NEAR(at(c.riseFrom + rise / 12), 0.8f * 0.017f, 0.8f * 0.005f);
        EXPECT_NEAR(at(c.riseFrom + rise / 2), 0.4f, 0.02f);
        EXPECT_FLOAT_EQ(at(c.riseFrom + rise + kMs), 0.8f);
        if (c.riseMs == 60) {
            EXPECT_LT(at(c.riseFrom + 5 * kMs), 0.8f * 0.03f);
        }
    }
}

TEST(AudioRenderer, LoopsTileAndAFiniteVoiceEndsAndASlotIsNeverHeldFromAStart) {
    constexpr int kLength = AudioRenderer::kRampFrames + 300;
    std::vector<float> ramp(kLength);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / kLength;
    AudioRenderer r;
    const auto once = r.start(audio(1, ramp), 1, {1.0f, 1.0f}, 0);  // two passes
    const auto out = render(r, 0, 2 * kLength + 400);
    r.markWritten(2 * kLength + 400);
    for (int t = AudioRenderer::kRampFrames; t < 2 * kLength; ++t) {
        ASSERT_FLOAT_EQ(out[2 * t], ramp[static_cast<size_t>(t % kLength)]) << t;
    }
    for (int t = 2 * kLength; t < 2 * kLength + 400; ++t) ASSERT_EQ(out[2 * t], 0.0f) << t;
    EXPECT_TRUE(r.sounding(once, 2 * kLength - 1));
    EXPECT_FALSE(r.sounding(once, 2 * kLength));

    // Every slot taken by endless voices: the next start is refused; an ended voice's slot
    // is given out again, and the old voice stays ended.
    constexpr AudioRenderer::Frame kLater = 2 * kLength + 100;
    std::vector<AudioRenderer::VoiceId> voices;
    for (int i = 1; i < AudioRenderer::kMaxVoices; ++i) {
        voices.push_back(r.start(audio(1, ramp), -1, {}, kLater));
        ASSERT_GE(voices.back(), 0);
    }
    const auto last = r.start(audio(1, ramp), -1, {}, kLater);
    EXPECT_GE(last, 0);
    EXPECT_NE(last, once);
    EXPECT_FALSE(r.sounding(once, kLater));
    EXPECT_EQ(r.start(audio(1, ramp), -1, {}, kLater), -1) << "every voice still sounds";

    // Stopped before anything of it was written: it never sounds, needs no fall, and its slot is
    // free at once.
    const auto unheard = voices.back();
    r.stop(unheard, kLater + 10);
    for (AudioRenderer::Frame t : {kLater, kLater + 10, kLater + 500}) {
        EXPECT_EQ(r.gains(unheard, t).left, 0.0f) << t;
    }
    const auto next = r.start(audio(1, ramp), -1, {}, kLater + 10);
    EXPECT_GE(next, 0) << "the slot of a voice never written";

    // A stop whose fall is not written yet (a stalled output) gives way to a start that finds no
    // slot free: its voice goes at once, and the output is told to crossfade its next write from
    // the samples written, which still hold it.
    r.markWritten(kLater + 100);
    EXPECT_FALSE(r.gaveWayBefore());
    r.stop(voices[1], kLater + 200);
    r.stop(voices[0], kLater + 100);  // placed first: the one that gives way
    const auto afterAStop = r.start(audio(1, ramp), -1, {}, kLater + 100);
    EXPECT_GE(afterAStop, 0) << "a start never waits for a fall to be written";
    EXPECT_FALSE(r.sounding(voices[0], kLater + 100));
    EXPECT_EQ(r.gains(voices[0], kLater + 50).left, 0.0f);
    EXPECT_GT(r.gains(voices[1], kLater + 150).left, 0.0f) << "the stop placed later still falls";
    EXPECT_EQ(r.gaveWayBefore(), kLater + 100);
    EXPECT_GE(r.start(audio(1, ramp), -1, {}, kLater + 100), 0);
    EXPECT_EQ(r.start(audio(1, ramp), -1, {}, kLater + 100), -1) << "no stop left to give way";
}

}  // namespace
