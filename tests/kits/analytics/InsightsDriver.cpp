// The analytics driver: a small program that runs the analytics pipeline as the application
// would, for the end-to-end test, one mode per run:
//
//   record <root> <count> <expected-log>
//       Starts the kit without settings (uploads wait), logs <count> custom events, copies the
//       log as written so far to <expected-log>, logs the flush event that ends the log, waits
//       until the log is packaged and nothing else is left to do, and kills itself with SIGKILL:
//       the process dies between the rotation and the upload.
//   resume <root> <events-url> <root-certificate.pem>
//       Starts the kit again with settings that point at the events service (pinned to the
//       given root) and exits 0 once no package, compressed log or finished log is left.
//
// The kill point is the driver's own doing, after watching the events directory; the kit knows
// nothing of it. Exit codes: 0 done, 2 usage, 3 a wait ran out.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSInsightsController.h"
#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSMetadata.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/TrustStore.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/PollUntil.h"

namespace {

INSInsightsController::Environment environment(std::optional<nlohmann::json> settings,
                                               std::shared_ptr<const platform::TrustStore> roots) {
    INSInsightsController::Environment env;
    env.kitHostSettings = [settings] { return settings; };
    env.isFirstInstall = [] { return false; };
    env.makeMetadata = [](const std::optional<std::string>&) {
        INSMetadata::Values values{};
        values.APIKey.emplace("driver-key");
        values.installationId.emplace("driver-install");
        values.executionIdentifier.emplace(std::to_string(::getpid()));
        return std::make_shared<INSMetadata>(values);
    };
    env.setAdvertisingToken = [](const std::optional<std::string>&) {};
    env.makeRetryHandler = [roots] {
        auto handler = std::make_shared<INSNetworkRetryHandler>(roots);
        handler->setDelayQueue(platform::DispatchQueue::serial("driver-retry-delays"));
        return handler;
    };
    return env;
}

int record(const std::string& root, int count, const std::string& expectedLog) {
    INSInsightsController controller(std::nullopt, root, environment(std::nullopt, nullptr));
    for (int i = 0; i < count; ++i) {
        controller.logEvent(std::make_shared<INSCustomEvent>(
            "driver-event-" + std::to_string(i), nlohmann::json{{"index", i}}));
    }
    if (!controller.eventQueue()->waitUntilAllOperationsAreFinished(std::chrono::seconds(10))) {
        return 3;
    }
    const auto logs = INSFileUtils::filesWithExtension("log", controller.rootEventDirectory());
    if (logs.size() != 1) return 3;
    if (!platform::writeFileAtomically(expectedLog, platform::readFile(*logs.begin()).value_or(""),
                                       0600)) {
        return 3;
    }
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidBecomeActiveNotification");
    const std::string events = controller.rootEventDirectory();
    const bool packaged = testsupport::pollUntil([&] {
        return INSFileUtils::filesWithExtension("multipartmime", events).size() == 1 &&
               INSFileUtils::filesWithExtension("gz", events).empty() &&
               INSFileUtils::filesWithExtension("log", events).empty() &&
               controller.eventQueue()->operationCount() == 0;
    });
    if (!packaged) return 3;
    std::fflush(nullptr);
    std::raise(SIGKILL);
    return 3;
}

int resume(const std::string& root, const std::string& eventsUrl, const std::string& pemPath) {
    const auto pem = platform::readFile(pemPath);
    if (!pem) return 2;
    const nlohmann::json settings = {{"analytics", {{"url", eventsUrl}}}};
    INSInsightsController controller(std::nullopt, root,
                                     environment(settings, platform::TrustStore::fromPem(*pem)));
    const std::string events = controller.rootEventDirectory();
    const bool sent = testsupport::pollUntil(
        [&] {
            return INSFileUtils::filesWithExtension("multipartmime", events).empty() &&
                   INSFileUtils::filesWithExtension("gz", events).empty() &&
                   controller.eventQueue()->operationCount() == 0;
        },
        std::chrono::seconds(20));
    return sent ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    // The kit's own diagnostics make the child's output useful when a run fails.
    INSLogger::sharedLogger().setDebugMode(true);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 5) return record(argv[2], std::atoi(argv[3]), argv[4]);
    if (mode == "resume" && argc == 5) return resume(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: %s record <root> <count> <expected-log> | resume <root> <url> <pem>\n",
                 argv[0]);
    return 2;
}
