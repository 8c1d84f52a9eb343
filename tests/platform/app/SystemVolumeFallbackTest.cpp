// The system volume where the sound server is slow or passed over, against a private PulseAudio
// (tests/support/PrivatePulseServer.h): a server slow to answer the first request is asked again
// before ALSA's mixer is taken, and once it answers the system volume is the server's again; and
// ALSA's mixer keeps the person's balance between the channels, on the software control of
// ALSA's pulse plugin (a mixer control with a volume per channel and no dB range on a machine
// without a sound card), and on a card's control with a dB range as a control plugin of the
// tests' gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::pactl;
using testsupport::pollUntil;
using testsupport::PrivatePulseServer;
using testsupport::ScopedEnv;

constexpr const char* kSink = PrivatePulseServer::kSink;

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

class SystemVolumeFallback : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_SKIP_WITHOUT_SOUND_SERVER(PrivatePulseServer::Kind::PulseAudio);
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }

    // The sink's device number as the server's mixer gives it.
    std::uint32_t serverDevice() {
        std::string error;
        auto mixer = platform::openPulseAudioMixer(2000ms, error);
        std::uint32_t device = 0;
        if (mixer) {
            mixer->getUInt32(platform::AudioMixer::kSystemObject,
                             platform::MixerProperty::DefaultOutputDevice, device);
        }
        return device;
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

TEST_F(SystemVolumeFallback, AlsaMixerKeepsTheBalanceBetweenTheChannels) {
    auto mixer = platform::makeAlsaAudioMixer("pulse");
    if (!mixer->hasProperty(1, platform::MixerProperty::Volume)) {
        ORVANE_SKIP_UNLESS_PROVIDED()
            << "ALSA's pulse plugin (libasound2-plugins) is not installed";
    }
    struct Case {
        long left;
        long right;
        float set;
        long wantLeft;
        long wantRight;
    };
    const Case cases[] = {
        {100, 50, 0.4f, 40, 20},  // the right ear turned down by the person
        {30, 60, 0.9f, 45, 90},   // raised: the quieter ear rises in proportion
        {80, 80, 0.25f, 25, 25},  // centred stays centred
        {0, 0, 0.5f, 50, 50},     // no ratio to keep
    };
    platform::SystemVolume volume(*mixer);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "/" + std::to_string(c.right) + " set to " +
                     std::to_string(c.set));
        pactl("set-sink-volume " + std::string(kSink) + " " + std::to_string(c.left) + "% " +
              std::to_string(c.right) + "%");
        ASSERT_EQ(testsupport::sinkChannelPercents(kSink), (std::vector<long>{c.left, c.right}));
        testsupport::AppLogCapture log;
        ASSERT_TRUE(volume.setSystemVolume(c.set)) << joined(log.lines());
        const std::vector<long> now = testsupport::sinkChannelPercents(kSink);
        ASSERT_EQ(now.size(), 2u);
        EXPECT_NEAR(now[0], c.wantLeft, 1);
        EXPECT_NEAR(now[1], c.wantRight, 1);
        EXPECT_NEAR(volume.systemVolume(), c.set, 0.01f) << "read as its loudest channel";
    }
}

// A card's control steps in dB (0.75 dB a step, 1/256 dB a step) and says so by its dB range:
// a set moves each ear by the same number of dB, so each stays as many dB below the other as it
// was, to within a step. A control without a dB range keeps the ratio of its range.
TEST(AlsaMixerOnACardsControl, EachEarKeepsItsDifferenceInDbWhereTheControlGivesDb) {
    testsupport::ScratchDirectory dir;
    struct Scale {
        const char* name;
        long rawMin;
        long rawMax;
        long dbMin;  // hundredths of a dB; equal to dbMax where the control gives no dB
        long dbMax;
    };
    const Scale coarse{"coarse", 0, 64, -4800, 0};      // -48 dB + 0.75 dB a step
    const Scale fine{"fine", -12800, 0, -5000, 0};      // the step's value / 256 dB
    const Scale withoutDb{"without_db", 0, 100, 0, 0};  // no dB range
    std::string config = "ctl_type.orvane_test { lib \"" ORVANE_TEST_ALSA_CONTROL_PLUGIN "\" }\n";
    for (const Scale* scale : {&coarse, &fine, &withoutDb}) {
        config += "ctl." + std::string(scale->name) + " { type orvane_test state \"" +
                  dir.sub(scale->name) + "\" rmin " + std::to_string(scale->rawMin) + " rmax " +
                  std::to_string(scale->rawMax) + " dbmin " + std::to_string(scale->dbMin) +
                  " dbmax " + std::to_string(scale->dbMax) + " }\n";
    }
    // The only configuration alsa-lib reads while the case runs.
    ScopedEnv alsaConfig("ALSA_CONFIG_PATH", dir.write("asound.conf", config));

    struct Case {
        const char* what;
        const Scale& scale;
        long left;  // raw steps before and after
        long right;
        float set;
        long wantLeft;
        long wantRight;
    };
    const Case cases[] = {
        // 0 and -15 dB; -24 and -39 dB.
        {"the right ear 15 dB below, lowered", coarse, 64, 44, 0.5f, 32, 12},
        // 0 and -7.5 dB; -24 and -31.5 dB.
        {"the right ear 7.5 dB below, lowered", coarse, 64, 54, 0.5f, 32, 22},
        // -37.5 and -30 dB; -12 and -4.5 dB.
        {"the left ear 7.5 dB below, raised", coarse, 14, 24, 0.9f, 48, 58},
        // -6 and -39.75 dB; -43.5 dB and the bottom of the range, -48 dB.
        {"the quieter ear stops at the bottom", coarse, 56, 11, 0.1f, 6, 0},
        // -24 dB and the bottom; -4.5 dB and still the bottom.
        {"an ear turned all the way down stays there", coarse, 32, 0, 0.9f, 58, 0},
        {"both at the bottom take the value", coarse, 0, 0, 0.5f, 32, 32},
        // 0 and -15 dB; -25 and -40 dB.
        {"the right ear 15 dB below, 1/256 dB a step", fine, 0, -3840, 0.5f, -6400, -10240},
        {"without a dB range, the ratio of the range", withoutDb, 100, 50, 0.4f, 40, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string state = dir.sub(c.scale.name);
        std::ofstream(state, std::ios::trunc) << c.left << ' ' << c.right << '\n';
        auto mixer = platform::makeAlsaAudioMixer(c.scale.name);
        ASSERT_TRUE(mixer->hasProperty(1, platform::MixerProperty::Volume))
            << "the test's control plugin did not load";
        platform::SystemVolume volume(*mixer);
        testsupport::AppLogCapture log;
        ASSERT_TRUE(volume.setSystemVolume(c.set)) << joined(log.lines());
        long left = 0;
        long right = 0;
        std::ifstream(state) >> left >> right;
        EXPECT_NEAR(left, c.wantLeft, 1);
        EXPECT_NEAR(right, c.wantRight, 1);
        EXPECT_NEAR(volume.systemVolume(), c.set, 0.01f) << "read as its loudest channel";
    }
}

// A server stopped at the application's first request, as one starting with the desktop's
// session is slow to answer it.
TEST_F(SystemVolumeFallback, SlowServerAtTheFirstRequestIsAskedAgainAndReturnedTo) {
    const std::uint32_t device = serverDevice();
    ASSERT_NE(device, 0u);
    ScopedEnv timeout("ORVANE_SOUND_SERVER_TIMEOUT_MS", "1000");
    struct Resume {
        PrivatePulseServer& server;
        ~Resume() { server.resume(); }
    } resumeAtLast{server_};
    for (const bool answersAsAskedAgain : {true, false}) {
        SCOPED_TRACE(answersAsAskedAgain ? "answers as it is asked again"
                                         : "answers once ALSA's mixer was taken");
        testsupport::AppLogCapture log;
        auto mixer = platform::makeSystemAudioMixer();
        platform::SystemVolume volume(*mixer);
        server_.pause();
        auto first = std::async(std::launch::async, [&] { return volume.defaultOutputDevice(); });
        if (answersAsAskedAgain) {
            ASSERT_TRUE(pollUntil([&] { return log.contains("asking again"); }, 10s))
                << joined(log.lines());
            server_.resume();
            EXPECT_EQ(first.get(), device) << joined(log.lines());
            EXPECT_FALSE(log.contains("through ALSA")) << joined(log.lines());
            continue;
        }
        first.get();
        ASSERT_TRUE(log.contains("the sound card's mixer through ALSA")) << joined(log.lines());
        server_.resume();
        const auto answered = std::chrono::steady_clock::now();
        // The person sets the volume again and again: a set taken by the server, at last.
        const bool back = pollUntil(
            [&] {
                volume.setSystemVolume(0.3f);
                return testsupport::sinkVolumePercent(kSink) == 30;
            },
            15s);
        EXPECT_TRUE(back) << joined(log.lines());
        std::printf("[ figure ] system volume back on the server %lld ms after it answers\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - answered)
                                               .count()));
        EXPECT_EQ(volume.defaultOutputDevice(), device);
    }
}

}  // namespace
