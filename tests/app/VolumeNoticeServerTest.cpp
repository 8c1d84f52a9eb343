// The volume notice against a private PulseAudio (tests/support/PrivatePulseServer.h) that hangs
// while the notice is shown, as a stopped or deadlocked server does: the window's thread keeps
// answering, the notice claims nothing until the server has answered, and then says the truth.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/MRLocalizedString.h"
#include "app/MRVolumeAdjustViewController.h"
#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/SkipPolicy.h"
#include "tests/support/UiLateness.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrivatePulseServer;
using testsupport::ScopedEnv;
using testsupport::UiLateness;

class VolumeNoticeOnAHungServer : public ::testing::Test, testsupport::WithQtApplication {
protected:
    void SetUp() override {
        if (!testsupport::onPath("pulseaudio")) {
            ORVANE_SKIP_UNLESS_PROVIDED() << "the pulseaudio server is not installed";
        }
        ASSERT_TRUE(testsupport::onPath("pactl")) << "pulseaudio-utils is not installed";
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }
    void TearDown() override { server_.resume(); }

    static std::string sinkVolume() {
        return testsupport::pactl(std::string("get-sink-volume ") + PrivatePulseServer::kSink);
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

TEST_F(VolumeNoticeOnAHungServer, TheWindowKeepsAnsweringAndTheNoticeTellsTheTruthOnceAnswered) {
    // Long enough that the server, woken below, answers the waiting request within it.
    ScopedEnv timeout("ORVANE_SOUND_SERVER_TIMEOUT_MS", "3000");
    testsupport::pactl(std::string("set-sink-volume ") + PrivatePulseServer::kSink + " 20%");
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    // The mixer has found the server before it hangs, as it has by the time a user signs in.
    ASSERT_NEAR(volume.systemVolume(), 0.2f, 0.01f);

    server_.pause();
    // Waiting on the server for even one request would make the timer seconds late; the bound
    // leaves room for a loaded machine's scheduling.
    constexpr qint64 kLateMs = 400;
    UiLateness ui;
    MRVolumeAdjustViewController notice(volume);
    notice.presentAsSheet(nullptr);
    testsupport::spin(800ms);
    EXPECT_LT(ui.worstMs(), kLateMs) << "the window's thread waited on the hung server";
    EXPECT_TRUE(notice.isPresented());
    EXPECT_EQ(notice.subHeading()->text().toStdString(), "")
        << "claimed an outcome before the server answered";

    server_.resume();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return !notice.subHeading()->text().isEmpty(); }, 10s));
    EXPECT_LT(ui.worstMs(), kLateMs);
    EXPECT_EQ(notice.subHeading()->text().toStdString(),
              MRLocalizedString("VOLUME_ADJUSTMENT_STATEMENT").toStdString());
    const std::string sink = sinkVolume();
    EXPECT_NE(sink.find("/  50% /"), std::string::npos) << sink;
}

}  // namespace
