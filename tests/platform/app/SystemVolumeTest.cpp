/*
 * Checks SystemVolume against FakeAudioMixer, which records each write as text, and a captured
 * log. A table of set requests pins down the exact writes and console lines for each arrangement
 * of the fake's controls. Further tests cover reading, the step methods, the real mixer on a
 * machine with no sound card, and the scaledChannels arithmetic.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/FakeAudioMixer.h"

namespace {

using testsupport::FakeAudioMixer;

// arrange may be null, since the test checks it before calling. writes lists the fake's records in
// order, and console lists every captured line, so an extra or missing line fails the case.
struct SetCase {
    const char* name;
    std::function<void(FakeAudioMixer&)> arrange;
    float request;
    std::vector<std::string> writes;
    std::vector<std::string> console;
};

class SetVolumeTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetVolumeTest, WritesAndReports) {
    const SetCase& c = GetParam();
    FakeAudioMixer mixer;
    if (c.arrange) c.arrange(mixer);
    testsupport::AppLogCapture out;
    // The result of setSystemVolume is ignored here; only the recorded writes and log lines decide
    // the case.
    platform::SystemVolume(mixer).setSystemVolume(c.request);
    EXPECT_EQ(mixer.writes, c.writes);
    EXPECT_EQ(out.lines(), c.console);
}

// The expected line for each out-of-range request is this format text followed by the request and
// the clamped value, e.g. " 1.5 1.0".
const char* kRange = "Tentative volume (%5.2f) was out of range; reset to %5.2f";

// The cases fix the order: volume first, then unmute. 0.004 writes only mute=1 while 0.005 is
// still a volume, so a threshold sits between them. -0.2 clamps to 0.0 and mutes without a volume
// write.
INSTANTIATE_TEST_SUITE_P(
    Rules, SetVolumeTest,
    ::testing::Values(
        SetCase{"InRangeSetsAndUnmutes", nullptr, 0.5f, {"volume=0.5", "mute=0"}, {}},
        SetCase{"AboveRangeClampsToOne",
                nullptr,
                1.5f,
                {"volume=1", "mute=0"},
                {std::string(kRange) + " 1.5 1.0"}},
        SetCase{"BelowRangeMutesWithoutVolume",
                nullptr,
                -0.2f,
                {"mute=1"},
                {std::string(kRange) + " -0.2 0.0"}},
        SetCase{"BelowThresholdMutes", nullptr, 0.004f, {"mute=1"}, {}},
        SetCase{"ThresholdItselfIsAVolume", nullptr, 0.005f, {"volume=0.005", "mute=0"}, {}},
        SetCase{"NoMuteControlCannotGoBelowThreshold",
                [](FakeAudioMixer& m) { m.hasMute = false; },
                0.001f,
                {},
                {"The device 0x%0x does not have a volume to set 7"}},
        SetCase{"UnsettableMuteControl",
                [](FakeAudioMixer& m) { m.muteSettable = false; },
                0.0f,
                {},
                {"Should mute device 0x%0x but did not success 7",
                 "The volume of device 0x%0x cannot be set 7"}},
        SetCase{"MuteWriteFails",
                [](FakeAudioMixer& m) { m.muteWriteStatus = -5; },
                0.0f,
                {"mute=1"},
                {"The device 0x%0x was not muted 7"}},
        SetCase{"NoVolumeControl",
                [](FakeAudioMixer& m) { m.hasVolume = false; },
                0.5f,
                {},
                {"The device 0x%0x does not have a volume to set 7"}},
        SetCase{"VolumeQueryFails",
                [](FakeAudioMixer& m) { m.volumeSettableStatus = -1; },
                0.5f,
                {},
                {"The volume of device 0x%0x cannot be set 7"}},
        // A volume write that failed is not unmuted: that would play whatever the output was
        // left at.
        SetCase{"VolumeWriteFailsAndIsNotUnmuted",
                [](FakeAudioMixer& m) { m.volumeWriteStatus = -5; },
                0.5f,
                {"volume=0.5"},
                {"The device 0x%0x was unable to set volume 7",
                 "Unable to set volume for device 0x%0x 7"}},
        SetCase{"VolumeWriteFailsWithoutMuteControl",
                [](FakeAudioMixer& m) {
                    // These give the same two lines as the case with a mute control: lacking one
                    // changes nothing once the volume write failed.
                    m.volumeWriteStatus = -5;
                    m.hasMute = false;
                },
                0.5f,
                {"volume=0.5"},
                {"The device 0x%0x was unable to set volume 7",
                 "Unable to set volume for device 0x%0x 7"}},
        SetCase{"UnmuteFails",
                [](FakeAudioMixer& m) { m.muteWriteStatus = -5; },
                0.5f,
                {"volume=0.5", "mute=0"},
                {"Unable to set volume for device 0x%0x 7"}},
        SetCase{"NoDefaultDevice",
                [](FakeAudioMixer& m) { m.device = 0; },
                0.5f,
                {},
                {"Device unknown"}},
        SetCase{"DefaultDeviceUnreadable",
                [](FakeAudioMixer& m) { m.defaultDeviceReadStatus = -1; },
                0.5f,
                {},
                {"Unable to get default audio device", "Device unknown"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A device left muted must end unmuted, and the value read back must match the one set.
TEST(SystemVolumeTest, MutedDeviceGivenHalfEndsAudibleAtHalf) {
    FakeAudioMixer mixer;
    mixer.muted = 1;
    testsupport::AppLogCapture out;
    platform::SystemVolume volume(mixer);
    volume.setSystemVolume(0.5f);
    EXPECT_EQ(mixer.muted, 0u);
    EXPECT_FLOAT_EQ(mixer.volume, 0.5f);
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.5f);
}

// The order matters. The three readings before the first check (over range, under range, failed
// read) answer clamped or 0.0 without logging. Only the missing volume control and the missing
// default-device property log, and device 0 answers 0.0 silently.
TEST(SystemVolumeTest, ReadingClampsAndReportsMissingControls) {
    FakeAudioMixer mixer;
    testsupport::AppLogCapture out;
    platform::SystemVolume volume(mixer);

    mixer.volume = 1.25f;
    EXPECT_FLOAT_EQ(volume.systemVolume(), 1.0f);
    mixer.volume = -0.5f;
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.0f);
    mixer.volume = 0.3f;
    mixer.volumeReadStatus = -1;
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.0f);
    EXPECT_TRUE(out.lines().empty());

    mixer.hasVolume = false;
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.0f);
    mixer.device = 0;
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.0f);
    mixer.hasDefaultDeviceProperty = false;
    EXPECT_EQ(volume.obtainDefaultOutputDevice(), 0u);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"No volume control for device 0x%0x 7",
                                                     "Unable to get default audio device"}));
}

// 0.9 + 0.25 = 1.15 clamps to 1.0 with one range line; 0.003 - 0.001 = 0.002 falls under the
// threshold and mutes, as a direct set would.
TEST(SystemVolumeTest, StepsGoThroughTheSameClamping) {
    FakeAudioMixer mixer;
    mixer.volume = 0.9f;
    testsupport::AppLogCapture out;
    platform::SystemVolume volume(mixer);
    volume.increaseSystemVolumeByAmount(0.25f);
    EXPECT_FLOAT_EQ(mixer.volume, 1.0f);
    EXPECT_EQ(out.lines().size(), 1u);
    mixer.volume = 0.003f;
    volume.decreaseSystemVolumeByAmount(0.001f);
    EXPECT_EQ(mixer.muted, 1u);
}

// On a machine without a sound card (CI) the real mixer takes the no-device path: reading
// answers 0.0 without a line and setting says "Device unknown". With a card, reading answers a
// volume in range and setting leaves it audible.
TEST(SystemVolumeAlsaTest, RealMixerAnswersWithinTheRules) {
    // The test skips whenever a real device answers, so a machine's own volume is never changed;
    // only the no-device path is checked.
    auto mixer = platform::makeSystemAudioMixer();
    testsupport::AppLogCapture out;
    platform::SystemVolume volume(*mixer);
    const std::uint32_t device = volume.obtainDefaultOutputDevice();
    if (device != 0) GTEST_SKIP() << "this machine has a sound card; not changing its volume";
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.0f);
    volume.setSystemVolume(0.5f);
    const auto console = out.lines();
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), "Device unknown");
}

// The arithmetic ALSA's mixer sets a control's channels by: the person's balance kept.
TEST(AlsaMixerScale, TheLoudestChannelLandsOnTheValueAndTheOthersKeepTheirRatio) {
    // Each case gives raw channel values, the control's range, the value asked in 0..1, and the
    // values expected back.
    struct Case {
        const char* name;
        std::vector<long> raw;
        long minimum;
        long maximum;
        float value;
        std::vector<long> want;
    };
    const Case cases[] = {
        {"a balance kept", {100, 50}, 0, 100, 0.4f, {40, 20}},
        {"measured from the bottom of the range", {-10, -40}, -50, -10, 0.5f, {-30, -45}},
        {"raised past where the quieter one was", {20, 60}, 0, 100, 0.9f, {30, 90}},
        {"every channel at the bottom", {0, 0, 0}, 0, 255, 1.0f, {255, 255, 255}},
        {"mono", {31}, 0, 31, 0.0f, {0}},
        {"values outside the range read as its ends", {120, 50}, 0, 100, 0.5f, {50, 25}},
    };
    // Worked case: {-10, -40} in -50..-10 measures 40 and 10 from -50. The loudest lands at 0.5 of
    // 40 = 20, i.e. -30, and the other keeps its quarter, 5, i.e. -45. Values beyond the range
    // read as its ends first, so 120 acts as 100.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::scaledChannels(c.raw, c.minimum, c.maximum, c.value), c.want);
    }
}

}  // namespace
