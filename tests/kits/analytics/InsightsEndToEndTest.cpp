// One run of the analytics pipeline across a crash: a driver process logs events and is killed
// with SIGKILL after its log was rotated and packaged but before anything was uploaded; a second
// run finds the package and uploads it to the events service stand-in. Every line of the log
// arrives, exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSInsightsController.h"
#include "kits/analytics/INSMetadata.h"
#include "kits/analytics/INSPackageLogOperation.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/TrustStore.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/PollUntil.h"
#include "tests/kits/crash/CrashDriverRun.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(InsightsEndToEndTest, EventsOfARunKilledBeforeItsUploadArriveOnceAfterTheRestart) {
    testsupport::ScratchDirectory dir;
    const std::string root = dir.sub("analytics");
    const std::string expected = dir.sub("expected.log");
    testsupport::EventsServiceStandIn service(std::chrono::seconds(60));
    setenv("ORVANE_KIT_DEVELOPER_TOKEN", "0123456789abcdef0123456789abcdef01234567", 1);

    const auto killed = crashdriver::runDriver(
        {ORVANE_INSIGHTS_DRIVER, "record", root, "25", expected}, dir.sub("record.out"));
    ASSERT_TRUE(killed.started);
    ASSERT_FALSE(killed.timedOut) << platform::readFile(dir.sub("record.out")).value_or("");
    ASSERT_EQ(killed.signal, SIGKILL) << platform::readFile(dir.sub("record.out")).value_or("");
    EXPECT_EQ(service.packages().size(), 0u) << "nothing was sent before the kill";

    const auto resumed = crashdriver::runDriver(
        {ORVANE_INSIGHTS_DRIVER, "resume", root, service.eventsUrl(), service.rootCertificatePath()},
        dir.sub("resume.out"));
    unsetenv("ORVANE_KIT_DEVELOPER_TOKEN");
    ASSERT_TRUE(resumed.exited) << platform::readFile(dir.sub("resume.out")).value_or("");
    ASSERT_EQ(resumed.exitCode, 0) << platform::readFile(dir.sub("resume.out")).value_or("");

    const auto packages = service.packages();
    ASSERT_EQ(packages.size(), 1u) << "the package went once";
    std::string error;
    const auto parts = testsupport::parseEventsPackage(packages[0], &error);
    ASSERT_TRUE(parts) << error;
    ASSERT_EQ(parts->size(), 1u);
    const std::vector<std::string> sent = (*parts)[0].lines();
    const std::vector<std::string> written =
        linesOf(platform::readFile(expected).value_or(""));
    // metadata, app_launched and the 25 events were in the log when it was copied; the flush
    // event that ended the log came after them.
    ASSERT_EQ(written.size(), 27u);
    ASSERT_EQ(sent.size(), written.size() + 1);
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(sent[i], written[i]) << "line " << i;
    EXPECT_NE(sent.back().find("\tapp_became_active\t"), std::string::npos) << sent.back();
}

// The cap on waiting packages is the settings': the ones a run starts with (kept from the
// previous download) and again the fresh ones when they arrive. Five packages wait, the settings
// allow two: the two newest are sent, the others removed.
TEST(InsightsEndToEndTest, TheSettingsCapTheWaitingPackages) {
    testsupport::ScratchDirectory dir;
    testsupport::EventsServiceStandIn service(std::chrono::seconds(60));
    setenv("ORVANE_KIT_DEVELOPER_TOKEN", "0123456789abcdef0123456789abcdef01234567", 1);
    const std::string events = dir.sub("root/events");
    ASSERT_TRUE(platform::createDirectories(events, 0700));
    std::vector<std::string> boundaries;
    for (int i = 0; i < 5; ++i) {
        // Names that sort with their age, should the clock not tell them apart.
        const std::string boundary = "B" + std::to_string(9 - i);
        const std::string gz = dir.sub("p" + std::to_string(i) + ".gz");
        ASSERT_TRUE(platform::writeGzipFile(gz, "line " + std::to_string(i) + "\n", 0600));
        INSPackageLogOperation(gz, events + "/" + boundary + ".multipartmime", boundary).start();
        boundaries.push_back(boundary);
    }
    const nlohmann::json settings = {
        {"analytics", {{"url", service.eventsUrl()}, {"max_pending_send_file_count", 2}}}};
    platform::NotificationCenter center;
    INSInsightsController::Environment env;
    env.kitHostSettings = [settings] { return std::optional<nlohmann::json>(settings); };
    env.isFirstInstall = [] { return false; };
    env.makeMetadata = [](const std::optional<std::string>&) {
        INSMetadata::Values values{};
        values.APIKey.emplace("key");
        return std::make_shared<INSMetadata>(values);
    };
    env.setAdvertisingToken = [](const std::optional<std::string>&) {};
    const auto roots = platform::TrustStore::fromPem(service.rootCertificatePem());
    env.makeRetryHandler = [roots] {
        auto handler = std::make_shared<INSNetworkRetryHandler>(roots);
        handler->setDelayQueue(platform::DispatchQueue::serial("cap-test-delays"));
        return handler;
    };
    env.notificationCenter = &center;
    {
        INSInsightsController controller(std::nullopt, dir.sub("root"), env);
        ASSERT_TRUE(testsupport::pollUntil(
            [&] { return INSFileUtils::filesWithExtension("multipartmime", events).empty(); },
            std::chrono::seconds(20)));
        ASSERT_TRUE(controller.eventQueue()->waitUntilAllOperationsAreFinished(
            std::chrono::seconds(10)));
    }
    unsetenv("ORVANE_KIT_DEVELOPER_TOKEN");
    // Every request counts: a package sent twice fails the test.
    std::vector<std::string> sent;
    for (const auto& request : service.packages()) {
        const auto parts = testsupport::parseEventsPackage(request);
        ASSERT_TRUE(parts);
        sent.push_back((*parts)[0].lines().at(0));
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"line 3", "line 4"}));
}

}  // namespace
