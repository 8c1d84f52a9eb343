// A session start sends the current levels to the service: the signal-generation root wired to
// a real session manager and API client, against the loopback stand-in of the service.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "api/MRAPIClient.h"
#include "api/MRCheckInternetConnection.h"
#include "api/MRSessionManager.h"
#include "core/MRUserInfo.h"
#include "signals/MRSelectedDbrLevels.h"
#include "signals/MRSignalGenerationRootViewController.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/FakeReachability.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/StandInServer.h"

namespace {

using namespace std::chrono_literals;

class SessionSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        MRCheckInternetConnection::setReachability(reachability);
        manager.setDbrLevelsProvider([this] { return selectedDbrLevels(rig.selection); });
        server.setDefaultReply(
            {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
        root = std::make_unique<MRSignalGenerationRootViewController>(
            rig.selection, rig.player,
            [this] {
                rig.log.push_back("save");
                manager.saveDbrOnServer();
            },
            rig.timers.factory());
        testsupport::postMainScreen(true);
    }
    void TearDown() override { MRCheckInternetConnection::setReachability(nullptr); }

    testsupport::ListeningTestRig rig;
    testsupport::StandInServer server;
    std::shared_ptr<testsupport::InMemorySecretStore> store =
        std::make_shared<testsupport::InMemorySecretStore>();
    std::shared_ptr<testsupport::FakeReachability> reachability =
        std::make_shared<testsupport::FakeReachability>();
    MRAPIClient client{QString::fromStdString(server.baseUrl()),
                       [] {
                           platform::HttpClientOptions options;
                           options.transferTimeout = 1500ms;
                           return platform::makeHttpClient(options);
                       }(),
                       MRLockSmithKeychain(store)};
    MRUserInfo user;
    MRSessionManager manager{client, MRLockSmithKeychain(store), user};
    std::unique_ptr<MRSignalGenerationRootViewController> root;
};

TEST_F(SessionSaveTest, StartSendsTheLevelsOncePauseResumeAndStopSendNothing) {
    rig.selection.recordSliderMovement(2, 62, true);
    rig.selection.recordSliderMovement(9, 71, false);
    testsupport::NotificationRecorder posts(&rig.log);

    testsupport::clickMouse(root->sigGenVC(), {10, 10});
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requestCount() >= 1; }));
    const auto sessionPost =
        std::find(rig.log.begin(), rig.log.end(), kOVSignalGenerationNotification);
    const auto save = std::find(rig.log.begin(), rig.log.end(), "save");
    ASSERT_NE(save, rig.log.end());
    EXPECT_LT(sessionPost, save) << "the screens lock before the levels are sent";

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/ovapp/savedbr");
    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    EXPECT_EQ(body.size(), 18);
    EXPECT_EQ(body.value("left2").toInt(), 62);
    EXPECT_EQ(body.value("right9").toInt(), 71);
    EXPECT_EQ(body.value("left1").toInt(), 40);

    testsupport::clickMouse(root->pauseVC(), {5, 5});
    testsupport::clickMouse(root->resumeVC(), {5, 5});
    testsupport::clickMouse(root->sigGenVC(), {10, 10});
    testsupport::spin(150ms);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(SessionSaveTest, UnreachableNetworkSendsNothingAndTheSessionRunsAnyway) {
    rig.selection.recordSliderMovement(4, 55, true);
    reachability->reachable = false;
    testsupport::clickMouse(root->sigGenVC(), {10, 10});
    testsupport::spin(150ms);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(root->sigGenVC()->isSignalGenOn());
}

}  // namespace
