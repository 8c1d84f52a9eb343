// The system volume where the sound server is slow or passed over, against a private PulseAudio
// (tests/support/PrivatePulseServer.h): a server slow to answer the first request is asked again
// before ALSA's mixer is taken, and once it answers the system volume is the server's again; and
// ALSA's mixer keeps the person's balance between the channels, on the software control of
// ALSA's pulse plugin (a mixer control with a volume per channel on a machine without a sound
// card).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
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
        if (const std::string missing =
                PrivatePulseServer::missingPrograms(PrivatePulseServer::Kind::PulseAudio);
            !missing.empty()) {
            ORVANE_SKIP_UNLESS_PROVIDED()
                << "the sound server's programs are not installed: " << missing;
        }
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
