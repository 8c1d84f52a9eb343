// The application's own video player, made the way the video window makes it, on this machine's
// media backend. The test runs twice (tests/app/CMakeLists.txt): with the machine's GStreamer
// plugins, and with GStreamer's plugin path and registry pointed at an empty folder, where
// building Qt's player would fault inside GStreamer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>

#include "app/MRLocalizedString.h"
#include "app/MRVideoPlayer.h"
#include "platform/app/MediaBackend.h"
#include "tests/support/OwnEnvironment.h"
#include "tests/support/SkipPolicy.h"

namespace {

bool pluginsHidden() {
    return !qEnvironmentVariableIsEmpty("GST_PLUGIN_SYSTEM_PATH");
}

TEST(MediaVideoPlayerTest, APlayerIsMadeOnlyWhereTheBackendHasItsElements) {
    const std::optional<QString> problem = platform::mediaBackendProblem();
    if (pluginsHidden()) {
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->contains("videoconvert")) << problem->toStdString();
    } else {
        EXPECT_FALSE(problem.has_value()) << problem->toStdString();
    }

    // Laid into a window and used as the video window uses it: nothing here may fault.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    std::unique_ptr<MRVideoPlayer> player = makeMediaVideoPlayer();
    ASSERT_NE(player, nullptr);
    QWidget* view = player->view();
    layout->addWidget(view);
    window.show();
    const auto* notAvailable = qobject_cast<QLabel*>(view);
    EXPECT_EQ(notAvailable != nullptr, problem.has_value());
    if (notAvailable != nullptr) {
        EXPECT_EQ(notAvailable->text(), MRLocalizedString("VIDEO_NOT_AVAILABLE"));
    }
    player->clear();
    player->play(QUrl::fromLocalFile(QStringLiteral("/nonexistent/orvane-test-video.mp4")));
    EXPECT_EQ(player->hasStream(), !problem.has_value());
    player->pause();
    QApplication::processEvents();
    player.reset();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
