// A change of output while a tone plays, against a real PulseAudio with two null sinks: the
// second sink, fresh at the server's 100 %, must take the level the user heard on the first (the
// application's 50 %, or what the desktop made of it since), never play the tone louder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "platform/app/AudioEngine.h"
#include "platform/app/AudioMixer.h"
#include "platform/app/SystemVolume.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::onPath;
using testsupport::pactl;
using testsupport::pollUntil;
using testsupport::PrivatePulseServer;
using testsupport::ScopedEnv;

constexpr const char* kFirst = PrivatePulseServer::kSink;
constexpr char kSecond[] = "orvane_second";
constexpr char kChangeLine[] = "System volume: the output changed from";

// The sink's volume in percent of the server's 100 % (its loudest channel), or -1.
long sinkPercent(const std::string& sink) {
    const std::string text = pactl("get-sink-volume " + sink);
    long loudest = -1;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
        if (begin < at) loudest = std::max(loudest, std::atol(text.c_str() + begin));
    }
    return loudest;
}

// The index of the only playback stream and the sink it plays on, or nothing.
std::optional<std::pair<std::string, std::string>> onlyStream() {
    std::istringstream lines(pactl("list short sink-inputs"));
    std::string index, sink;
    if (!(lines >> index >> sink)) return std::nullopt;
    return std::pair{index, sink};
}

std::string sinkIndex(const std::string& name) {
    std::istringstream lines(pactl("list short sinks"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sinkName;
        if (fields >> index >> sinkName && sinkName == name) return index;
    }
    return "?";
}

struct Change {
    const char* name;
    const char* desktopFirst;  // what the desktop does to the first sink before the change
    bool moveStream;           // the stream moved by hand, else the default sink changes
    long expectedPercent;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

class PulseAudioLevelKept : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("pulseaudio"))
            ORVANE_SKIP_UNLESS_PROVIDED() << "the pulseaudio server is not installed";
        ASSERT_TRUE(onPath("pactl")) << "pulseaudio-utils is not installed";
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
        pactl(std::string("load-module module-null-sink rate=44100 channels=2 sink_name=") +
              kSecond);
        ASSERT_EQ(sinkPercent(kSecond), 100) << pactl("list short sinks");
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

class PulseAudioOutputChange : public PulseAudioLevelKept,
                               public ::testing::WithParamInterface<Change> {};

TEST_P(PulseAudioOutputChange, NewOutputTakesTheLevelHeardBefore) {
    const Change& change = GetParam();
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));

    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    const std::string first = sinkIndex(kFirst);
    ASSERT_TRUE(pollUntil([&] { return onlyStream() && onlyStream()->second == first; }, 5000ms))
        << pactl("list short sink-inputs");

    if (change.desktopFirst != nullptr) {
        pactl(std::string("set-sink-volume ") + kFirst + " " + change.desktopFirst);
    }
    if (change.moveStream) {
        pactl("move-sink-input " + onlyStream()->first + " " + kSecond);
    } else {
        pactl(std::string("set-default-sink ") + kSecond);
    }
    const std::string second = sinkIndex(kSecond);
    EXPECT_TRUE(pollUntil([&] { return onlyStream() && onlyStream()->second == second; }, 5000ms))
        << "the tone follows the output\n"
        << pactl("list short sink-inputs");
    EXPECT_TRUE(pollUntil([&] { return sinkPercent(kSecond) == change.expectedPercent; }, 5000ms))
        << pactl("get-sink-volume " + std::string(kSecond));
    player.stopIfPlaying();

    EXPECT_EQ(sinkPercent(kFirst), change.expectedPercent) << "the first sink is left as it was";
    EXPECT_EQ(log.count(std::string(kChangeLine) + " " + kFirst + " to " + kSecond +
                        "; its volume set at " + std::to_string(change.expectedPercent) + " %"),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PulseAudioOutputChange,
    ::testing::Values(Change{"DefaultSinkChanges", nullptr, false, 50},
                      Change{"StreamMovedByHand", nullptr, true, 50},
                      // The user turned the first sink down after the application set it: the
                      // quieter level is the one heard, and the one kept.
                      Change{"DesktopTurnedItDownFirst", "30%", false, 30}),
    [](const ::testing::TestParamInfo<Change>& param) { return std::string(param.param.name); });

TEST_F(PulseAudioLevelKept, RestartedServerGetsTheLevelHeardBeforeBack) {
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    ASSERT_EQ(sinkPercent(kFirst), 50);

    // The same socket, a new server: its sink starts again at 100 %.
    server_.stop();
    ASSERT_EQ(server_.start(), "");
    EXPECT_TRUE(pollUntil([&] { return sinkPercent(kFirst) == 50; }, 15000ms))
        << pactl(std::string("get-sink-volume ") + kFirst);
    EXPECT_TRUE(pollUntil(
        [&] {
            return log.count(std::string("System volume: ") + kFirst +
                             " set at 50 % as before the sound server went away") == 1;
        },
        2000ms));
}

}  // namespace
