// The system volume across a restart of the whole sound system, against a private PulseAudio and
// a private PipeWire (pipewire, pipewire-pulse and WirePlumber; tests/support/PrivatePulseServer.h)
// killed by their ids and started again, with what the session manager remembered lost: the
// level the user heard comes back on the new sink by itself, and the next request the
// application makes once the server answers is taken at the first try.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/AudioMixer.h"
#include "platform/app/SystemVolume.h"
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

// The sink's volume in percent of the server's 100 % (its loudest channel), or -1.
long sinkPercent() {
    return testsupport::sinkVolumePercent(kSink);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

class SystemVolumeRestart : public ::testing::TestWithParam<PrivatePulseServer::Kind> {
protected:
    SystemVolumeRestart() : server_(GetParam()) {}

    void SetUp() override {
        if (const std::string missing = PrivatePulseServer::missingPrograms(server_.kind());
            !missing.empty()) {
            ORVANE_SKIP_UNLESS_PROVIDED()
                << "the sound server's programs are not installed: " << missing;
        }
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

TEST_P(SystemVolumeRestart, HeardLevelComesBackAndTheNextRequestIsTakenAtOnce) {
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f)) << joined(log.lines());
    ASSERT_EQ(sinkPercent(), 50);

    ASSERT_TRUE(server_.killAll());
    server_.forgetSessionState();
    ASSERT_EQ(server_.start(), "");
    // The server answers (start() waited for it): the application's next request (a sign-in
    // asks for the default output first) is taken at once, however long the mixer was idle.
    EXPECT_NE(volume.obtainDefaultOutputDevice(), 0u) << joined(log.lines());
    // The new sink, fresh at the server's 100 %, is put back at the level heard before, by the
    // application alone.
    EXPECT_TRUE(pollUntil([] { return sinkPercent() == 50; }, 15s))
        << pactl(std::string("get-sink-volume ") + kSink) << joined(log.lines());
    EXPECT_TRUE(volume.setSystemVolume(0.3f)) << joined(log.lines());
    EXPECT_EQ(sinkPercent(), 30);
    for (const char* line : {"Unable to get default audio device", "Device unknown"}) {
        EXPECT_FALSE(log.contains(line)) << joined(log.lines());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemVolumeRestart,
                         ::testing::Values(PrivatePulseServer::Kind::PulseAudio,
                                           PrivatePulseServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PrivatePulseServer::Kind>& param) {
                             return std::string(param.param == PrivatePulseServer::Kind::PulseAudio
                                                    ? "PulseAudio"
                                                    : "PipeWire");
                         });

}  // namespace
