/*
 * Checks the sound player's volume laws as pure functions, and its playing rules against a
 * recording audio engine whose actions land in an event log. Each loaded file gets its own player
 * entry in that log, named p1, p2 and so on. The tests can therefore see whether a request reuses
 * the loaded file, changing only volume and pan, or loads a new file and stops the old one. The
 * fixture's path lookup answers nothing for names in missing, and the engine fails loads listed in
 * its unreadable set, covering both ways a file can be unavailable.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "signals/MRSoundPlayer.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/RecordingAudioEngine.h"

namespace {

using testsupport::EventLog;
using testsupport::RecordingAudioEngine;

// Volumes of the nine-band law at 40, 60, 78, 79, 84 and 90 dBr, single precision, five
// significant digits. Band 0 stands for any number outside 1..9 (offset 0, gain 1).
struct BandRow {
    int band;
    float v40, v60, v78, v79, v84, v90;
};

// Band 0's row is the neutral law 10^((dBr - 84) / 20), capped at 1: at 60 dBr, 10^(-24/20) =
// 0.063096. Band 2's row is 0.9 times it: 0.063096 × 0.9 = 0.056786.
const BandRow kBandLaw[] = {
    {0, 0.0063096f, 0.063096f, 0.50119f, 0.56234f, 1.0f, 1.0f},
    {1, 0.0056802f, 0.056803f, 0.45120f, 0.50625f, 0.90026f, 0.90026f},
    {2, 0.0056786f, 0.056786f, 0.45107f, 0.50611f, 0.9f, 0.9f},
    {3, 0.0056802f, 0.056803f, 0.45120f, 0.50625f, 0.90026f, 0.90026f},
    {4, 0.011370f, 0.11370f, 0.90318f, 1.0f, 1.0f, 1.0f},
    {5, 0.011370f, 0.11370f, 0.90318f, 1.0f, 1.0f, 1.0f},
    {6, 0.012637f, 0.12637f, 1.0f, 1.0f, 1.0f, 1.0f},
    {7, 0.012641f, 0.12641f, 1.0f, 1.0f, 1.0f, 1.0f},
    {8, 0.0031612f, 0.031611f, 0.25110f, 0.28174f, 0.50101f, 0.50101f},
    {9, 0.0031612f, 0.031611f, 0.25110f, 0.28174f, 0.50101f, 0.50101f},
};

void expectClose(float actual, float expected, const std::string& what) {
    // The tolerance is one part in ten thousand of the expected value, matching the table's five
    // significant digits.
    EXPECT_NEAR(actual, expected, expected * 1e-4f) << what;
}

TEST(MRSoundPlayerVolumeLaw, NineBandTable) {
    for (const BandRow& row : kBandLaw) {
        const std::map<int, float> byLevel = {{40, row.v40}, {60, row.v60}, {78, row.v78},
                                              {79, row.v79}, {84, row.v84}, {90, row.v90}};
        for (auto [dBr, expected] : byLevel) {
            expectClose(MRSoundPlayer::index9Volume(row.band, dBr), expected,
                        "band " + std::to_string(row.band) + " at " + std::to_string(dBr));
        }
    }
    // Out-of-range numbers other than 0 use the neutral law too.
    EXPECT_EQ(MRSoundPlayer::index9Volume(10, 60), MRSoundPlayer::index9Volume(0, 60));
}

TEST(MRSoundPlayerVolumeLaw, ClampsAtOneAndKeepsSinglePrecisionOffsets) {
    // 2 x 10^(0.0125/20) exceeds 1 and is set as exactly 1.
    EXPECT_EQ(MRSoundPlayer::index9Volume(6, 84), 1.0f);
    // Band 4 reaches exactly 1 by 79 dBr, while at 78 dBr it is still 0.90318.
    EXPECT_EQ(MRSoundPlayer::index9Volume(4, 79), 1.0f);
    EXPECT_LT(MRSoundPlayer::index9Volume(4, 78), 1.0f);
    // The offsets raise a band by a few thousandths of a dB: band 1 sits just above band 2.
    EXPECT_GT(MRSoundPlayer::index9Volume(1, 84), MRSoundPlayer::index9Volume(2, 84));
    EXPECT_EQ(MRSoundPlayer::index9Volume(2, 84), 0.9f);
}

TEST(MRSoundPlayerVolumeLaw, Index134Table) {
    const std::map<int, float> table = {{40, 0.0063096f},  {60, 0.063096f}, {78, 0.50119f},
                                        {79, 0.56234f},    {84, 1.0f},      {90, 1.0f},
                                        {-10, 1.9953e-05f}};
    for (auto [dBr, expected] : table) {
        expectClose(MRSoundPlayer::index134Volume(dBr), expected, "at " + std::to_string(dBr));
    }
    EXPECT_EQ(MRSoundPlayer::index134Volume(84), 1.0f);
    // Far above 84 dBr, the neutral law stays capped at exactly 1.
    EXPECT_EQ(MRSoundPlayer::index134Volume(200), 1.0f);
}

class MRSoundPlayerRules : public ::testing::Test {
protected:
    MRSoundPlayerRules()
        : engine(log),
          player(engine, [this](const std::string& name) -> std::optional<std::string> {
              if (missing.count(name) != 0) return std::nullopt;
              // Only turns the name into a path; whether the file loads is decided by the engine's
              // unreadable set.
              return "/tones/" + name + ".mp3";
          }) {}

    EventLog take() {
        EventLog out;
        // Swapping hands over the recorded events and leaves the log empty for the next step.
        out.swap(log);
        return out;
    }

    // Members are built in declaration order, so log and missing exist before the engine and the
    // path lookup use them.
    EventLog log;
    std::set<std::string> missing;
    RecordingAudioEngine engine;
    MRSoundPlayer player;
};

TEST_F(MRSoundPlayerRules, FirstPlayLoadsLoopsAndStartsAtLawVolume) {
    player.playIndex9Sound(2, 40, MRSoundPlayerPan::Left);
    EXPECT_EQ(take(), (EventLog{"p1 load /tones/index2.mp3", "p1 prepare", "p1 loops -1",
                                "p1 volume 0.0056786", "p1 pan -1", "p1 play"}));
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.oldIndex9Num(), 2);
    // -1 marks that no file of the other set is loaded.
    EXPECT_EQ(player.oldIndex134Num(), -1);
}

TEST_F(MRSoundPlayerRules, SameNumberKeepsPlayingAndChangesOnlyVolumeAndPan) {
    player.playIndex9Sound(3, 40, MRSoundPlayerPan::Left);
    take();
    player.playIndex9Sound(3, 84, MRSoundPlayerPan::Right);
    // Right shows as pan 1, None as 0 and Left as -1.
    EXPECT_EQ(take(), (EventLog{"p1 volume 0.90026", "p1 pan 1"}));
    player.playIndex9Sound(3, 84, MRSoundPlayerPan::None);
    EXPECT_EQ(take(), (EventLog{"p1 volume 0.90026", "p1 pan 0"}));
}

TEST_F(MRSoundPlayerRules, OtherNumberOrOtherSetReloads) {
    player.playIndex134Sound(5, 60);
    EXPECT_EQ(take(), (EventLog{"p1 load /tones/index134mp3-5.mp3", "p1 prepare", "p1 loops -1",
                                "p1 volume 0.063096", "p1 pan 0", "p1 play"}));
    // Same number, other set: the band file of 5, the single frequency stops.
    player.playIndex9Sound(5, 60, MRSoundPlayerPan::Right);
    // The new file is loaded before the old tone stops, then prepared and started; band 5 at 60
    // dBr plays at 0.1137.
    EXPECT_EQ(take(), (EventLog{"p2 load /tones/index5.mp3", "p1 stop", "p2 prepare", "p2 loops -1",
                                "p2 volume 0.1137", "p2 pan 1", "p2 play"}));
    // Switching sets forgets the other set's number, which is why number 5 of that set loads again
    // below.
    EXPECT_EQ(player.oldIndex134Num(), -1);
    // And back: the remembered number of the other set was forgotten, so 5 loads again.
    player.playIndex134Sound(5, 60);
    EXPECT_EQ(take().front(), "p3 load /tones/index134mp3-5.mp3");
    player.playIndex134Sound(6, 60);
    EXPECT_EQ(take(), (EventLog{"p4 load /tones/index134mp3-6.mp3", "p3 stop", "p4 prepare",
                                "p4 loops -1", "p4 volume 0.063096", "p4 pan 0", "p4 play"}));
}

TEST_F(MRSoundPlayerRules, StopWhileIdleSendsNothingAndReplayUsesLoadedFile) {
    player.stopIfPlaying();
    EXPECT_TRUE(take().empty());

    player.playIndex9Sound(4, 60, MRSoundPlayerPan::Left);
    take();
    player.stopIfPlaying();
    player.stopIfPlaying();
    // The second stop sends nothing because the player already knows it is not playing.
    EXPECT_EQ(take(), (EventLog{"p1 stop"}));
    EXPECT_FALSE(player.isPlaying());

    player.playIndex9Sound(4, 60, MRSoundPlayerPan::Left);
    // No load: band 4's file stays loaded after a stop and is replayed with its volume and pan set
    // again.
    EXPECT_EQ(take(), (EventLog{"p1 volume 0.1137", "p1 pan -1", "p1 play"}));
}

TEST_F(MRSoundPlayerRules, MissingOrUnreadableFilePlaysNothingInsteadOfPreviousTone) {
    player.playIndex9Sound(1, 60, MRSoundPlayerPan::Left);
    take();

    missing.insert("index2");
    testsupport::AppLogCapture console;
    player.playIndex9Sound(2, 60, MRSoundPlayerPan::Left);
    // The missing file is reported once on the app log, and no load is attempted.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Error getting the audio file"});
    EXPECT_EQ(take(), (EventLog{"p1 stop"}));
    EXPECT_FALSE(player.isPlaying());
    // The previous tone is stopped rather than left playing, and its number is forgotten.
    EXPECT_EQ(player.oldIndex9Num(), -1);

    // Asking for 1 again loads it afresh: the player of 1 was dropped.
    player.playIndex9Sound(1, 60, MRSoundPlayerPan::Left);
    EXPECT_EQ(take().front(), "p2 load /tones/index1.mp3");

    engine.unreadable.insert("/tones/index3.mp3");
    console.clear();
    player.playIndex9Sound(3, 60, MRSoundPlayerPan::Right);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Error getting the audio file"});
    // An unreadable file is tried first, so its failed load comes before the stop of the previous
    // tone.
    EXPECT_EQ(take(), (EventLog{"load failed /tones/index3.mp3", "p2 stop"}));
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(MRSoundPlayerRules, NumbersOutsideTheSetPlayNothing) {
    testsupport::AppLogCapture console;
    player.playIndex9Sound(10, 60, MRSoundPlayerPan::Left);
    player.playIndex134Sound(0, 60);
    player.playIndex134Sound(135, 60);
    // 10 in the nine-band set, and 0 or 135 in the other set, are rejected before any file is
    // looked up.
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(player.isPlaying());

    // Also while a tone plays: it stops rather than stand in for the number asked for.
    player.playIndex9Sound(9, 60, MRSoundPlayerPan::Left);
    take();
    player.playIndex9Sound(0, 60, MRSoundPlayerPan::Left);
    // A tone that is already playing stops when an out-of-range number is asked for.
    EXPECT_EQ(take(), (EventLog{"p1 stop"}));
    // -1 is the "nothing loaded" mark, never a number: the single frequency loaded last must
    // not play when band -1 is asked for after a change of set.
    player.playIndex134Sound(7, 60);
    take();
    player.playIndex9Sound(-1, 60, MRSoundPlayerPan::Left);
    EXPECT_EQ(take(), (EventLog{"p2 stop"}));
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(console.lines().empty()) << "not a file problem";
}

}  // namespace
