// The beta update check against a loopback TLS stand-in of the beta service, pinned to a test
// authority: idle without a token; with one, the exact request on each settings notification,
// one request for notifications in a row, the active update, the suspension between checks (on
// a fake clock) and no further check after a failed request.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "kits/crash/CRKBetaController.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTSettingsOnboardingManager.h"
#include "kits/host/network/HSTNetworkOperation.h"
#include "kits/host/network/HSTSDKConstants.h"
#include "platform/runtime/NotificationCenter.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PollUntil.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeClock;
using testsupport::ScopedFakeClock;
using testsupport::ScriptedReply;
using testsupport::StandInServer;
using testsupport::TestCertificateAuthority;

constexpr const char* kInstance = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
constexpr const char* kCheckPath =
    "/spi/v2/platforms/mac/apps/com.example.orvane/beta_update_check";

// The kit's side: its API key and settings, with the beta endpoint pointed at the stand-in.
class Delegate final : public CRKBetaControllerDelegate {
public:
    std::optional<std::string> APIKeyForBetaController() override { return "api-key-1"; }
    CRKSettings settingsForBetaController() override {
        CRKSettings::Sources sources;
        const std::string endpoint = betaEndpoint;
        sources.environment = [endpoint](const std::string& name) -> std::optional<std::string> {
            if (name == "CrashKitBetaEndpoint") return endpoint;
            return std::nullopt;
        };
        return CRKSettings(settings, sources);
    }
    std::string betaEndpoint;
    std::optional<json> settings;
};

// One controller over its own notification centre, a stand-in and a client pinned to its root.
struct BetaRig {
    explicit BetaRig(std::optional<std::string> token = "beta-token-1")
        : server(authority.issueServerIdentity("beta").tlsConfig()) {
        delegate.betaEndpoint = server.baseUrl();
        client = HSTNetworkClient::create(
            nullptr, platform::TrustStore::fromPem(authority.rootCertificatePem()));
        CRKBetaController::Environment env;
        env.betaTokenSource = [token] { return token; };
        env.isBetaSupported = [] { return true; };
        env.appValues = [] {
            CRKBetaController::AppValues values;
            values.bundleIdentifier = "com.example.orvane";
            values.buildVersion = "77";
            values.displayVersion = "2.1 beta";
            values.installSource = 3;
            values.instanceIdentifier = kInstance;
            return values;
        };
        env.networkClient = client;
        env.notificationCenter = &center;
        controller = std::make_shared<CRKBetaController>(&delegate, env);
    }
    ~BetaRig() {
        // A reply being handled holds the controller for a moment: wait until it is gone, as it
        // uses the centre and the delegate until then.
        std::weak_ptr<CRKBetaController> gone = controller;
        controller.reset();
        EXPECT_TRUE(testsupport::pollUntil([&] { return gone.expired(); }));
        client->invalidateAndCancel();
        platform::DispatchQueue::drainMain();
    }

    void settingsArrived() { center.post(kHSTSettingsAvailableNotification); }
    // Waits until the controller has dealt with the successful reply to request n (1-based):
    // checks are suspended on the main queue, and what the reply brought has run.
    bool handled(std::size_t n) {
        if (!server.waitForAnswers(n, 10s * testsupport::kSanitizerSlowdown)) return false;
        if (!platform::DispatchQueue::drainMainUntil([&] { return controller->checksSuspended(); },
                                                     10000ms)) {
            return false;
        }
        return settle();
    }
    // Waits until the network client has given up on the check after n requests.
    bool failed(std::size_t n) {
        if (!server.waitForAnswers(n, 10s * testsupport::kSanitizerSlowdown)) return false;
        return testsupport::pollUntil([&] { return unfinishedTasks() == 0; }) && settle();
    }
    int unfinishedTasks() {
        auto counted = std::make_shared<std::promise<int>>();
        client->session()->getTasksWithCompletionHandler(
            [counted](const auto& data, const auto& upload, const auto& download) {
                counted->set_value(static_cast<int>(data.size() + upload.size() + download.size()));
            });
        auto f = counted->get_future();
        return f.wait_for(5s) == std::future_status::ready ? f.get() : -1;
    }
    // Runs what is queued on the controller's queue and then on the main queue.
    bool settle() {
        controller->queue()->sync([] {});
        platform::DispatchQueue::drainMain();
        controller->queue()->sync([] {});
        platform::DispatchQueue::drainMain();
        return true;
    }

    TestCertificateAuthority authority;
    StandInServer server;
    Delegate delegate;
    platform::NotificationCenter center;
    std::shared_ptr<HSTNetworkClient> client;
    std::shared_ptr<CRKBetaController> controller;
};

ScriptedReply jsonReply(const std::string& body) {
    return {200, {{"Content-Type", "application/json"}}, body};
}

TEST(CRKBetaControllerTest, WithoutATokenItNeverStartsNorHearsOfSettings) {
    ScopedFakeClock time;
    BetaRig rig(std::nullopt);
    EXPECT_FALSE(rig.controller->start());
    EXPECT_EQ(rig.controller->betaToken(), std::nullopt);
    rig.settingsArrived();
    rig.settle();
    EXPECT_EQ(rig.center.observerCount(), 0u);
    EXPECT_EQ(rig.server.requestCount(), 0u);
}

TEST(CRKBetaControllerTest, SendsTheCheckRequestOnceForNotificationsInARow) {
    ScopedFakeClock time;
    BetaRig rig;
    rig.server.setRoute(
        "GET", kCheckPath,
        jsonReply(R"({"url":"https://beta.example/builds/78","version_string":"78"})"));
    ASSERT_TRUE(rig.controller->start());
    rig.settingsArrived();
    rig.settingsArrived();
    ASSERT_TRUE(rig.handled(1));
    EXPECT_EQ(rig.server.requestCount(), 1u);

    const auto request = rig.server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, kCheckPath);
    EXPECT_EQ(request.query, std::string("build_version=77&display_version=2.1%20beta&instance=") +
                                 kInstance + "&source=3");
    const std::vector<std::pair<std::string, std::string>> expectedHeaders = {
        {"User-Agent", "CrashKit Mac SDK/3.8.3"},
        {"Accept", "application/json"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", HSTNetworkOperation::localeIdentifier()},
        {"Content-Language", HSTNetworkOperation::localeIdentifier()},
        {"X-CrashKit-Developer-Token", HSTDeveloperToken()},
        {"X-CrashKit-API-Client-Id", "com.kitvendor.crashkit.mac"},
        {"X-CrashKit-API-Client-Display-Version", "3.8.3"},
        {"X-CrashKit-API-Client-Build-Version", "120"},
        {"X-CrashKit-API-Key", "api-key-1"},
        {"X-CrashKit-Beta-Token", "beta-token-1"},
    };
    // In this order, among whatever the transport adds.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : request.headers) {
        const bool ours = std::any_of(expectedHeaders.begin(), expectedHeaders.end(),
                                      [&](const auto& h) { return h.first == name; });
        if (ours) sent.emplace_back(name, value);
    }
    EXPECT_EQ(sent, expectedHeaders);

    const auto update = rig.controller->activeUpdate();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->url(), "https://beta.example/builds/78");
    EXPECT_EQ(update->version(), "78");
    EXPECT_TRUE(rig.controller->checksSuspended());
    EXPECT_FALSE(rig.controller->retrying());
}

TEST(CRKBetaControllerTest, AnAnswerSuspendsChecksForTheSettingsDurationWhateverItHeld) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<json> settings;
        std::chrono::seconds suspension;
        bool update;  // becomes the active update
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"a URL without a version, default suspension", R"({"url":"https://beta.example/b"})",
         std::nullopt, 3600s, true, std::nullopt},
        {"a suspension from the settings", R"({"url":"https://beta.example/b"})",
         json{{"beta", {{"update_suspend_duration", 60}}}}, 60s, true, std::nullopt},
        {"no url", R"({"version_string":"9"})", std::nullopt, 3600s, false, std::nullopt},
        {"a url that is no URL", R"({"url":"not a url"})", std::nullopt, 3600s, false,
         std::nullopt},
        {"a url that is not text", R"({"url":7})", std::nullopt, 3600s, false, std::nullopt},
        {"not JSON", "<html>", std::nullopt, 3600s, false, std::nullopt},
        {"a JSON array", R"(["https://beta.example/b"])", std::nullopt, 3600s, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock time;
        BetaRig rig;
        rig.delegate.settings = c.settings;
        rig.server.setRoute("GET", kCheckPath, jsonReply(c.body));
        ASSERT_TRUE(rig.controller->start());
        rig.settingsArrived();
        ASSERT_TRUE(rig.handled(1));
        EXPECT_EQ(rig.controller->activeUpdate() != nullptr, c.update);
        if (c.update) {
            EXPECT_EQ(rig.controller->activeUpdate()->version(), c.version);
        }
        EXPECT_TRUE(rig.controller->checksSuspended());

        // Suspended: a notification sends nothing until the suspension is over.
        rig.settingsArrived();
        rig.settle();
        time.clock->advance(c.suspension - 1s);
        rig.settle();
        rig.settingsArrived();
        rig.settle();
        EXPECT_EQ(rig.server.requestCount(), 1u);
        EXPECT_TRUE(rig.controller->checksSuspended());

        time.clock->advance(1s);
        rig.settle();
        EXPECT_FALSE(rig.controller->checksSuspended());
        rig.settingsArrived();
        ASSERT_TRUE(rig.handled(2));
        EXPECT_EQ(rig.server.requestCount(), 2u);
    }
}

TEST(CRKBetaControllerTest, AFailedRequestStopsEveryLaterCheck) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::size_t requests;  // what the network client sent for the one check
    };
    const std::vector<Case> cases = {
        {"a client error", {404, {}, ""}, 1},
        // Retried after each back-off (skipped on the fake clock), 10 times, then given up.
        {"a server error every time", {503, {}, ""}, 11},
        {"an empty answer", jsonReply(""), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock time(FakeClock::Mode::RunWhenScheduled);
        BetaRig rig;
        rig.server.setDefaultReply(c.reply);
        ASSERT_TRUE(rig.controller->start());
        rig.settingsArrived();
        ASSERT_TRUE(rig.failed(c.requests));
        EXPECT_EQ(rig.server.requestCount(), c.requests);
        EXPECT_TRUE(rig.controller->retrying());
        EXPECT_FALSE(rig.controller->checksSuspended());

        rig.settingsArrived();
        rig.controller->applicationWillEnterForeground();
        rig.settle();
        EXPECT_EQ(rig.server.requestCount(), c.requests);
        EXPECT_EQ(rig.controller->activeUpdate(), nullptr);
    }
}

// A controller that could not make its network client says so (in debug mode) under the beta
// label, and its checks then fail as against an unreachable service: no update, no later check.
TEST(CRKBetaControllerTest, WithoutNetworkingItSaysSoAndItsCheckFails) {
    ScopedFakeClock time(FakeClock::Mode::RunWhenScheduled);
    HSTConsoleSetDebugProvider([] { return true; });
    testsupport::ConsoleCapture console;
    Delegate delegate;
    delegate.betaEndpoint = "https://127.0.0.1:9";
    platform::NotificationCenter center;
    CRKBetaController::Environment env;
    env.betaTokenSource = [] { return std::optional<std::string>("beta-token-1"); };
    env.isBetaSupported = [] { return true; };
    env.appValues = [] { return CRKBetaController::AppValues{}; };
    env.makeNetworkClient = [] { return std::shared_ptr<HSTNetworkClient>(); };
    env.notificationCenter = &center;
    auto controller = std::make_shared<CRKBetaController>(&delegate, env);
    const auto lines = console.lines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "[CrashKit:Beta] Failed to configure networking"),
        1);

    ASSERT_TRUE(controller->start());
    center.post(kHSTSettingsAvailableNotification);
    controller->queue()->sync([] {});
    platform::DispatchQueue::drainMain();
    controller->queue()->sync([] {});
    EXPECT_TRUE(controller->retrying());
    EXPECT_EQ(controller->activeUpdate(), nullptr);
    HSTConsoleSetDebugProvider(nullptr);
}

TEST(CRKBetaControllerTest, PromptTextsComeFromTheStringsTableElseTheDefaults) {
    const auto update =
        CRKBetaUpdate::updateWithDictionary(json{{"url", "https://beta.example/b"}});
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version(), std::nullopt);
    const CRKBetaUpdate defaults(
        "https://beta.example/b", "2",
        [](const std::string&, const std::string& fallback) { return fallback; },
        [] { return std::optional<std::string>("Orvane"); });
    EXPECT_EQ(defaults.promptTitle(), "New Build Available");
    EXPECT_EQ(defaults.promptMessage(), "A new version of Orvane is available for testing.");
    EXPECT_EQ(defaults.cancelLabel(), "Cancel");
    EXPECT_EQ(defaults.installLabel(), "Install");

    const CRKBetaUpdate translated(
        "https://beta.example/b", "2",
        [](const std::string& key, const std::string& fallback) -> std::string {
            if (key == "CrashKitDistributionPromptMessage") return "Neue Version von %@: %@ %d";
            if (key == "CrashKitDistributionPromptTitle") return "Neu";
            return fallback;
        },
        [] { return std::optional<std::string>("Orvane"); });
    EXPECT_EQ(translated.promptTitle(), "Neu");
    // Only the first placeholder is the name; the rest of the text stays as it is.
    EXPECT_EQ(translated.promptMessage(), "Neue Version von Orvane: %@ %d");

    HSTErrorRef error;
    EXPECT_FALSE(CRKBetaUpdate::betaUpdateWithDictionary(json{{"url", ""}}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSURLErrorDomain");
    EXPECT_EQ(error->code, -1017);
}

}  // namespace
