// Bringing a sink to the level heard: the loudest channel lands on it with the balance kept, and
// the tone output's form never makes a sink louder.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/app/audio/HeardLevel.h"

namespace {

using platform::HeardLevel;

constexpr pa_volume_t kNorm = PA_VOLUME_NORM;

// Value-initialising first zeroes every channel slot past the two that are set.
pa_cvolume stereo(pa_volume_t left, pa_volume_t right) {
    pa_cvolume volume{};
    volume.channels = 2;
    volume.values[0] = left;
    volume.values[1] = right;
    return volume;
}

// Each case gives the level heard, the sink's current volume and mute, and whether raising is
// allowed. The fields volume and mute hold what changeFor must ask for; empty means no change.
TEST(HeardLevel, SinkIsBroughtToTheLevelHeardButOnlyDownWhenRaisingIsNotAllowed) {
    struct Case {
        const char* name;
        HeardLevel heard;
        pa_cvolume sink;
        bool sinkMuted;
        bool mayRaise;
        std::optional<std::vector<pa_volume_t>> volume;  // what is set, if anything
        std::optional<bool> mute;
    };
    // In the first case the loudest channel, 100 %, is brought to the heard 50 %, and the other
    // channel keeps its ratio to it: half of 50 % is 25 %, kNorm / 4.
    const Case cases[] = {
        {"a fresh sink at 100 % comes down to half, its balance kept",
         {kNorm / 2, false},
         stereo(kNorm, kNorm / 2),
         false,
         false,
         std::vector{kNorm / 2, kNorm / 4},
         {}},
        {"a quieter sink is left quieter",
         {kNorm / 2, false},
         stereo(kNorm / 4, kNorm / 4),
         false,
         false,
         {},
         {}},
        {"the keeper's form raises it to the level heard",
         {kNorm / 2, false},
         stereo(kNorm / 4, kNorm / 8),
         false,
         true,
         std::vector{kNorm / 2, kNorm / 4},
         {}},
        {"a silent sink raised gets the level on every channel",
         {kNorm / 2, false},
         stereo(PA_VOLUME_MUTED, PA_VOLUME_MUTED),
         false,
         true,
         std::vector{kNorm / 2, kNorm / 2},
         {}},
        {"a server's rounding is no change",
         {kNorm / 2, false},
         stereo(kNorm / 2 + 20, 0),
         false,
         false,
         {},
         {}},
        {"heard muted: the new sink is muted too",
         {kNorm / 2, true},
         stereo(kNorm / 2, kNorm / 2),
         false,
         false,
         {},
         true},
        {"a muted sink is not unmuted by the tone output",
         {kNorm / 2, false},
         stereo(kNorm / 2, kNorm / 2),
         true,
         false,
         {},
         {}},
        {"but is by the keeper",
         {kNorm / 2, false},
         stereo(kNorm / 2, kNorm / 2),
         true,
         true,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeardLevel::Change change = c.heard.changeFor(c.sink, c.sinkMuted, c.mayRaise);
        // Asserting here stops a case whose volume presence is wrong before the volume is
        // dereferenced.
        ASSERT_EQ(change.volume.has_value(), c.volume.has_value());
        if (c.volume) {
            ASSERT_EQ(change.volume->channels, 2);
            EXPECT_EQ(change.volume->values[0], (*c.volume)[0]);
            EXPECT_EQ(change.volume->values[1], (*c.volume)[1]);
        }
        EXPECT_EQ(change.mute, c.mute);
        // What the tone output sends never leaves the sink louder than the level heard.
        if (!c.mayRaise) {
            // With no volume change the sink keeps its own volume, and with no mute change its own
            // mute, so this is the sink as it will play after the change.
            const pa_cvolume after = change.volume.value_or(c.sink);
            EXPECT_TRUE(
                c.heard.notExceededBy(HeardLevel::of(after, change.mute.value_or(c.sinkMuted))));
        }
    }
}

TEST(HeardLevel, SinkPlaysNoLouderWhenMutedOrAtMostTheLevelHeard) {
    const HeardLevel half{kNorm / 2, false};
    EXPECT_TRUE(half.notExceededBy({kNorm / 2, false}));
    EXPECT_TRUE(half.notExceededBy({kNorm / 4, false}));
    EXPECT_TRUE(half.notExceededBy({kNorm, true}));
    // One percent of norm above the level heard already counts as louder.
    EXPECT_FALSE(half.notExceededBy({kNorm / 2 + kNorm / 100, false}));
    const HeardLevel muted{kNorm / 2, true};
    EXPECT_FALSE(muted.notExceededBy({kNorm / 4, false})) << "heard nothing: any sound is louder";
    EXPECT_TRUE(muted.notExceededBy({kNorm, true}));
    // of takes the loudest channel as the level: of a third and a half of norm, it is the half.
    EXPECT_EQ(HeardLevel::of(stereo(kNorm / 3, kNorm / 2), false).volume, kNorm / 2);
}

}  // namespace
