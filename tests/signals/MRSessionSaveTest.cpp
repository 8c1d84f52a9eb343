// A session start sends the current levels to the service: the signal-generation root wired to
// a real session manager and API client, against the loopback stand-in of the service.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "api/MRCheckInternetConnection.h"
#include "signals/MRSelectedDbrLevels.h"
#include "signals/MRSignalGenerationRootViewController.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ServiceSession.h"

namespace {

using namespace std::chrono_literals;

class SessionSaveTest : public ::testing::Test,
                        protected testsupport::WithQtApplication,
                        protected testsupport::ServiceSession {
protected:
    void SetUp() override {
        MRCheckInternetConnection::setReachability(reachability);
        // The levels are read from the rig's selection when each save runs, so records made inside
        // a test are the ones sent.
        manager.setDbrLevelsProvider([this] { return selectedDbrLevels(rig.selection); });
        // Every request, the marker included, gets a 200 reply with an empty JSON object.
        server.setDefaultReply(
            {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
        root = std::make_unique<MRSignalGenerationRootViewController>(
            rig.selection, rig.player,
            [this] {
                // "save" is logged before the request, so its place in the log can be compared
                // with the session notification.
                rig.log.push_back("save");
                manager.saveDbrOnServer();
            },
            &rig.clock);
        testsupport::postMainScreen(true);
    }
    void TearDown() override { MRCheckInternetConnection::setReachability(nullptr); }

    testsupport::ListeningTestRig rig;
    std::unique_ptr<MRSignalGenerationRootViewController> root;
};

TEST_F(SessionSaveTest, StartSendsTheLevelsOncePauseResumeAndStopSendNothing) {
    rig.selection.recordSliderMovement(2, 62, true);
    rig.selection.recordSliderMovement(9, 71, false);
    // Writes each posted notification name into rig.log, next to the "save" entries.
    testsupport::NotificationRecorder posts(&rig.log);

    testsupport::clickMouse(root->sigGenVC(), {10, 10});
    // The request reaches the loopback server asynchronously, so the test waits for it instead of
    // checking at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requestCount() >= 1; }));
    const auto sessionPost =
        std::find(rig.log.begin(), rig.log.end(), kOVSignalGenerationNotification);
    const auto save = std::find(rig.log.begin(), rig.log.end(), "save");
    ASSERT_NE(save, rig.log.end());
    // If the session post is missing, find returns end(), which is not before save, so this check
    // fails.
    EXPECT_LT(sessionPost, save) << "the screens lock before the levels are sent";

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/ovapp/savedbr");
    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    // Nine bands for each of two ears makes 18 fields. left1 was never recorded, so it carries the
    // default 40.
    EXPECT_EQ(body.size(), 18);
    EXPECT_EQ(body.value("left2").toInt(), 62);
    EXPECT_EQ(body.value("right9").toInt(), 71);
    EXPECT_EQ(body.value("left1").toInt(), 40);

    // Pause, resume and a further click on the generator must not trigger another save.
    testsupport::clickMouse(root->pauseVC(), {5, 5});
    testsupport::clickMouse(root->resumeVC(), {5, 5});
    testsupport::clickMouse(root->sigGenVC(), {10, 10});
    ASSERT_TRUE(testsupport::drainEvents());
    // The marker is sent after events are drained. A count of 2, with the marker as the last
    // request, shows that no second save came before it.
    ASSERT_TRUE(sendMarkerRequest());
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests().back().path, kMarkerPath) << "no second save";
}

TEST_F(SessionSaveTest, UnreachableNetworkSendsNothingAndTheSessionRunsAnyway) {
    rig.selection.recordSliderMovement(4, 55, true);
    // With the network marked unreachable, starting the session sends no levels.
    reachability->reachable = false;
    testsupport::clickMouse(root->sigGenVC(), {10, 10});
    ASSERT_TRUE(testsupport::drainEvents());
    ASSERT_TRUE(sendMarkerRequest());
    EXPECT_EQ(server.requestCount(), 1u) << "only the marker";
    // The session starts even though the save was skipped.
    EXPECT_TRUE(root->sigGenVC()->isSignalGenOn());
}

}  // namespace
