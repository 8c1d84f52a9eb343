// One run of the analytics pipeline across a crash: a driver process logs events and is killed
// with SIGKILL after its log was rotated and packaged but before anything was uploaded; a second
// run finds the package and uploads it to the events service stand-in. Every line of the log
// arrives, exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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
#include "tests/kits/crash/CrashDriverRun.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A controller's start as a run with these downloaded settings makes it, sending to the
// stand-in's events service through its pinned root.
INSInsightsController::Environment controllerEnvironment(
    const nlohmann::json& settings, const testsupport::EventsServiceStandIn& service,
    platform::NotificationCenter* center) {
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
        handler->setDelayQueue(platform::DispatchQueue::serial("insights-e2e-delays"));
        return handler;
    };
    env.notificationCenter = center;
    return env;
}

// Makes a package of one event line in events, as a run leaves it; answers its boundary.
std::string leavePackage(const testsupport::ScratchDirectory& dir, const std::string& events,
                         const std::string& boundary, const std::string& line) {
    const std::string gz = dir.sub(boundary + ".gz");
    EXPECT_TRUE(platform::writeGzipFile(gz, line + "\n", 0600));
    INSPackageLogOperation(gz, events + "/" + boundary + ".multipartmime", boundary).start();
    return boundary;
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

// What another user can leave in the events folder under a package's name: a link to
// /dev/zero, a FIFO, a sparse file of 300 MB. Start-up gets through them without waiting on them
// or reading more than a package's head, refuses each with a console line, and still sends the
// package beside them.
TEST(InsightsEndToEndTest, HostilePackagesAreRefusedAndTheOthersStillSent) {
    testsupport::ScratchDirectory dir;
    testsupport::EventsServiceStandIn service(std::chrono::seconds(60));
    testsupport::ConsoleCapture console;
    setenv("ORVANE_KIT_DEVELOPER_TOKEN", "0123456789abcdef0123456789abcdef01234567", 1);
    const std::string events = dir.sub("root/events");
    ASSERT_TRUE(platform::createDirectories(events, 0700));
    leavePackage(dir, events, "GOOD", "the good line");
    std::map<std::string, std::string> hostile;  // path -> why it is refused
    for (const testsupport::HostileFile kind : testsupport::allHostileFiles()) {
        const std::string path =
            events + "/HOSTILE" + std::to_string(hostile.size()) + ".multipartmime";
        ASSERT_TRUE(testsupport::makeHostileFile(kind, path)) << testsupport::hostileFileName(kind);
        hostile[path] =
            kind == testsupport::HostileFile::LinkToDevZero ? "a symbolic link"
            : kind == testsupport::HostileFile::Fifo
                ? "a FIFO"
                : "the file is larger than " +
                      std::to_string(INSPackageLogOperation::kMaximumCompressedSize + 4096) +
                      " bytes (314572800)";
    }
    const nlohmann::json settings = {{"analytics", {{"url", service.eventsUrl()}}}};
    platform::NotificationCenter center;
    {
        INSInsightsController controller(std::nullopt, dir.sub("root"),
                                         controllerEnvironment(settings, service, &center));
        ASSERT_TRUE(testsupport::pollUntil(
            [&] { return INSFileUtils::filesWithExtension("multipartmime", events).empty(); },
            std::chrono::seconds(20)))
            << "start-up did not get past the hostile packages";
        ASSERT_TRUE(
            controller.eventQueue()->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
    }
    unsetenv("ORVANE_KIT_DEVELOPER_TOKEN");
    for (const auto& [path, why] : hostile) {
        EXPECT_TRUE(console.contains("[Insights:CleanupOperation] Refused package " + path + ": " +
                                     why + "; removing it"))
            << path;
    }
    const auto packages = service.packages();
    ASSERT_EQ(packages.size(), 1u);
    const auto parts = testsupport::parseEventsPackage(packages[0]);
    ASSERT_TRUE(parts);
    EXPECT_EQ((*parts)[0].lines(), std::vector<std::string>{"the good line"});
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
        boundaries.push_back(
            leavePackage(dir, events, "B" + std::to_string(9 - i), "line " + std::to_string(i)));
    }
    const nlohmann::json settings = {
        {"analytics", {{"url", service.eventsUrl()}, {"max_pending_send_file_count", 2}}}};
    platform::NotificationCenter center;
    const INSInsightsController::Environment env =
        controllerEnvironment(settings, service, &center);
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
