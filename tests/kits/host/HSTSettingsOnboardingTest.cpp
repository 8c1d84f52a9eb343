// The settings download and the onboarding conversation against a TLS stand-in of the kit
// service on loopback, pinned to a test authority: the exact requests, the file on disk, the
// forms, and the manager's state machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "kits/host/HSTConsole.h"
#include "kits/host/HSTSettingsOnboardingManager.h"
#include "platform/os/Bundle.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/os/PropertyList.h"
#include "tests/support/PngHeader.h"
#include "tests/support/PollUntil.h"
#include "tests/support/FakeClock.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::StandInServer;
using testsupport::TestCertificateAuthority;

// The slice UUID the executable info reports for x86_64, expected back in the create form.
const std::string kUUID = "4c4c4544004b4d1080524cc04f4d3732";
const std::string kSettingsPath = "/spi/v2/platforms/mac/apps/com.mireth.orvane/settings";

// The whole file as bytes; a missing file gives an empty string, so a file that was never written
// fails the comparison rather than throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A reply whose Content-Type matches the Accept and Accept-Charset the settings request sends, so
// a 200 with it is classed a success.
ScriptedReply json(const std::string& body, int status = 200) {
    return {.status = status,
            .headers = {{"Content-Type", "application/json; charset=utf-8"}},
            .body = body};
}

class SettingsOnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvane-settings-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the created
        // directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The settings file lands under this cache directory, which is the path settingsFile()
        // spells out.
        setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        std::string bundle = root_ + "/bundle";
        mkdir(bundle.c_str(), 0700);
        platform::PlistValue::Dictionary info = {
            {"CFBundleIdentifier", platform::PlistValue("com.mireth.orvane")},
            {"CrashKit", platform::PlistValue(platform::PlistValue::Dictionary{
                             {"SettingsEndpoint", platform::PlistValue("https://plist.invalid")}})},
        };
        std::ofstream(bundle + "/Info.plist") << platform::xmlPropertyList(info);
        platform::Bundle::setMainBundlePath(bundle);
        setenv("SettingsEndpoint", server_.baseUrl().c_str(), 1);
        // Requests to the configure endpoint carry the /cfg prefix, which tells the POST and PUT
        // paths apart from the settings GET.
        setenv("ConfigureEndpoint", (server_.baseUrl() + "/cfg").c_str(), 1);
        // Debug mode checks TLS against the system's roots: let those be the test authority.
        setenv("SSL_CERT_FILE", ca_.rootCertificatePath().c_str(), 1);

        // Console lines and notifications arrive on other threads, so both are recorded under m_.
        platform::setConsoleSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(line);
        });
        HSTConsoleSetDebugProvider([this] { return debug_.load(); });
        observer_ = platform::NotificationCenter::defaultCenter().addObserver(
            kHSTSettingsAvailableNotification, nullptr, [this](const platform::Notification& n) {
                std::lock_guard<std::mutex> lock(m_);
                EXPECT_EQ(n.object, nullptr);
                EXPECT_TRUE(n.userInfo.empty());
                notifications_.push_back(server_.requestCount());
                lines_.push_back("NOTIFICATION");
            });
    }

    // The observer, debug provider and sink all capture this, so they are removed before the
    // fixture goes away; the root is removed last.
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(observer_);
        HSTConsoleSetDebugProvider(nullptr);
        platform::setConsoleSink(nullptr);
        unsetenv("SettingsEndpoint");
        unsetenv("ConfigureEndpoint");
        unsetenv("SSL_CERT_FILE");
        std::string cmd = "rm -rf '" + root_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Read through the options' callback each time values are needed, so the fields' values at
    // that moment are what the requests carry.
    HSTApplicationValues values() const {
        HSTApplicationValues v;
        v.bundleIdentifier = bundleIdentifier_;
        v.buildVersion = "42";
        v.displayVersion = "1.6";
        v.displayName = "Orvane";
        v.installSource = 3;
        v.hostModel = "ThinkPad X1";
        v.osBuildVersion = "6.1.0-18-amd64";
        v.osDisplayVersion = "12.0.0";
        v.collectDeviceIdentifiers = collectIdentifiers_;
        return v;
    }

    // The manager pins only the test authority's root and always has the advertising token
    // "AD-TOKEN" at hand; the icon, when present, is the header of a 512 by 512 PNG, the bytes the
    // create form must carry.
    std::shared_ptr<HSTSettingsOnboardingManager> makeManager(bool withIcon = true) {
        HSTExecutableInfo executable;
        executable.architectureUUIDMap = {{"x86_64", kUUID}};
        executable.minimumSDK = {10, 13, 2};
        executable.builtSDK = {12, 1, 0};
        // withIcon false leaves the model without an icon, so the form carries no icon parts.
        icon_ = withIcon ? HSTIcon::fromPNGData(testsupport::pngHeader(512, 512)) : nullptr;
        model_ = HSTApplicationIdentiferModel::create("3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                                                      executable, icon_, "com.mireth.orvane");
        HSTSettingsOnboardingManager::Options options;
        options.pinnedRoots = platform::TrustStore::fromPem(ca_.rootCertificatePem());
        options.values = [this] { return values(); };
        options.advertisingToken = [] { return std::optional<std::string>("AD-TOKEN"); };
        return HSTSettingsOnboardingManager::create(model_, options);
    }

    // A bound for a line that must come, not a sleep: it leaves room for TLS exchanges and
    // retries in the sanitizer builds, several times slower than a plain one.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(m_);
                for (const auto& l : lines_) {
                    // rfind from position 0 can only match at the start, so this is a prefix test.
                    if (l.rfind(prefix, 0) == 0) return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        // On timeout every line seen is reported, to show what came instead.
        for (const auto& l : lines()) ADD_FAILURE() << "seen: " << l;
        return false;
    }

    // The run is over once the manager has ended its networking (the session let go of its
    // delegate, so no request can start) and no task of the session is still unfinished.
    bool waitForTheRunToEnd(HSTSettingsOnboardingManager& manager) {
        const auto& session = manager.networkClient()->session();
        // First the delegate, then the tasks: a count of zero taken while the delegate is still
        // set could be followed by a new task.
        if (!testsupport::pollUntil([&] { return session->delegate() == nullptr; })) return false;
        return testsupport::pollUntil([&] {
            // A fresh promise per poll, held by the callback, so a late answer to an earlier poll
            // sets its own promise.
            auto counted = std::make_shared<std::promise<size_t>>();
            session->getTasksWithCompletionHandler(
                [counted](const auto& data, const auto& upload, const auto& download) {
                    counted->set_value(data.size() + upload.size() + download.size());
                });
            auto f = counted->get_future();
            return f.wait_for(5s) == std::future_status::ready && f.get() == 0;
        });
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }
    std::vector<size_t> notifications() {
        std::lock_guard<std::mutex> lock(m_);
        return notifications_;
    }
    std::string settingsFile() const {
        // Under XDG_CACHE_HOME: the kit's ".data" folder, then the bundle identifier, then
        // settings.json.
        return root_ + "/cache/io.kithost.sdk.mac.data/com.mireth.orvane/settings.json";
    }

    // Retry back-off passes at once (and is still asked of the clock).
    testsupport::ScopedFakeClock clock_{testsupport::FakeClock::Mode::RunWhenScheduled};
    std::string root_;
    TestCertificateAuthority ca_{"Kit Service Test Root"};
    StandInServer server_{ca_.issueServerIdentity("kit").tlsConfig()};
    std::string bundleIdentifier_ = "com.mireth.orvane";
    // Read by values(); false leaves the advertising token out of the requests.
    bool collectIdentifiers_ = true;
    std::atomic<bool> debug_{false};  // on: debug lines, and TLS against the system roots
    std::shared_ptr<const HSTIcon> icon_;
    std::shared_ptr<HSTApplicationIdentiferModel> model_;
    // Guards lines_ and notifications_.
    std::mutex m_;
    std::vector<std::string> lines_;
    std::vector<size_t> notifications_;
    // 0 until SetUp registers the observer.
    platform::NotificationCenter::Token observer_ = 0;
};

// Kit identifiers and versions for the create form; a std::map, so they are sent sorted by
// identifier.
const std::map<std::string, std::string> kKits = {
    {"com.kitvendor.crashkit.mac", "3.8.3"},
    {"com.kitvendor.insights.mac", "1.3.3"},
    {"io.kithost.sdk.mac", "1.6.11"},
};

// The names of the multipart parts, in order, with their values (file parts: the bytes).
std::vector<std::pair<std::string, std::string>> formParts(const RecordedRequest& request) {
    std::string type = request.header("Content-Type");
    // The boundary is everything after "boundary=" in the header.
    std::string boundary = type.substr(type.find("boundary=") + 9);
    std::vector<std::pair<std::string, std::string>> out;
    const std::string& body = request.body;
    std::string delimiter = "--" + boundary + "\r\n";
    size_t pos = 0;
    // Each part starts with "--boundary" and CRLF; the closing "--boundary--" has no CRLF right
    // after the boundary, so the loop ends there.
    while ((pos = body.find(delimiter, pos)) != std::string::npos) {
        // The quoted name from the part's Content-Disposition, searched from the part's start.
        size_t nameAt = body.find("name=\"", pos) + 6;
        std::string name = body.substr(nameAt, body.find('"', nameAt) - nameAt);
        // The value starts after the blank line that closes the part's headers and runs to the
        // CRLF before the next boundary, so file bytes come back unchanged.
        size_t valueAt = body.find("\r\n\r\n", pos) + 4;
        size_t end = body.find("\r\n--" + boundary, valueAt);
        out.emplace_back(name, body.substr(valueAt, end - valueAt));
        // Resuming at that CRLF finds the next part's "--boundary" and CRLF inside it.
        pos = end;
    }
    return out;
}

// The first download reports the app as new, so a create is posted (201), after which the settings
// are downloaded again and report it activated. Only then is the notification posted, once, after
// the third request. Debug is on, so every step is logged.
TEST_F(SettingsOnboardingTest, NewAppIsCreatedThenSettingsDownloadedAgain) {
    debug_ = true;
    const std::string finalBody =
        "{ \"app\" : {\"status\":\"activated\"},\n  \"features\": {\"collect_reports\": true},"
        " \"x\": 1.50 }\n";
    server_.enqueue(json(R"({"app":{"status":"new"}})"));
    server_.enqueue({.status = 201, .body = "created"});
    server_.enqueue(json(finalBody));
    auto manager = makeManager();
    manager->beginSettingsAndOnboardingOperations("API-KEY-123", kKits);
    ASSERT_TRUE(waitForLine("[KitHost] Settings are available for consumption"));
    ASSERT_TRUE(waitForTheRunToEnd(*manager));

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/cfg/spi/v1/platforms/mac/apps");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(notifications(), (std::vector<size_t>{3}));
    const std::vector<std::string> expected = {
        "[KitHost] settings downloaded successfully",
        "[KitHost] Starting onboarding with app create",
        "[KitHost] completed configure",
        "[KitHost] settings downloaded successfully",
        "[KitHost] App already onboarded in this run of the app",
        "[KitHost] Settings are available for consumption",
        "NOTIFICATION",
    };
    EXPECT_EQ(lines(), expected);
    // The file holds the reply's body as sent, whitespace and "1.50" included, not a re-encoding
    // of the parsed settings.
    EXPECT_EQ(readFile(settingsFile()), finalBody) << "saved byte for byte";
    EXPECT_TRUE(manager->hasAttemptedAppConfigure());
    ASSERT_TRUE(manager->settingsDictionary());
    EXPECT_EQ((*manager->settingsDictionary())["features"]["collect_reports"], true);
    struct stat st {};
    ASSERT_EQ(stat(settingsFile().c_str(), &st), 0);
    // Readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The create form: parts in order.
    auto parts = formParts(requests[1]);
    // The kit libraries follow kKits' sorted order, then one arch and uuid pair per slice, then
    // the icon's hash, flag, size and bytes.
    std::vector<std::pair<std::string, std::string>> want = {
        {"app[identifier]", "com.mireth.orvane"},
        {"app[instance_identifier]", *model_->instanceIdentifier()},
        {"app[name]", "Orvane"},
        {"app[build_version]", "42"},
        {"app[display_version]", "1.6"},
        {"app[source]", "3"},
        {"app[minimum_sdk_version]", "10.13.2"},
        {"app[built_sdk_version]", "12.1.0"},
        {"app[build][libraries][com.kitvendor.crashkit.mac]", "3.8.3"},
        {"app[build][libraries][com.kitvendor.insights.mac]", "1.3.3"},
        {"app[build][libraries][io.kithost.sdk.mac]", "1.6.11"},
        {"app[slices][][arch]", "x86_64"},
        {"app[slices][][uuid]", kUUID},
        {"app[icon][hash]", icon_->dataHash()},
        {"app[icon][prerendered]", "true"},
        {"app[icon][width]", "512"},
        {"app[icon][height]", "512"},
        {"app[icon][data]", testsupport::pngHeader(512, 512)},
    };
    EXPECT_EQ(parts, want);
    EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(requests[1].body.size()));
    EXPECT_EQ(requests[1].header("X-CrashKit-API-Key"), "API-KEY-123");
    EXPECT_NE(requests[1].body.find("filename=\"icon.png\"\r\nContent-Type: image/png\r\n"
                                    "Content-Transfer-Encoding: binary\r\n"),
              std::string::npos);
}

// Identifiers are not collected and debug is off. The path comes from the environment's endpoint
// plus the bundle identifier, the query carries build, display version, instance, icon hash and
// source in that order, and the headers are compared by name, value and order.
TEST_F(SettingsOnboardingTest, TheSettingsRequestExactly) {
    collectIdentifiers_ = false;
    server_.enqueue(json(R"({"app":{"status":"activated"}})"));
    auto manager = makeManager();
    manager->beginSettingsAndOnboardingOperations("API-KEY-123", kKits);
    ASSERT_TRUE(waitForLine("NOTIFICATION"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kSettingsPath) << "the environment wins over the Info.plist entry";
    EXPECT_EQ(r.query,
              "build_version=42&display_version=1.6&instance=" + *model_->instanceIdentifier() +
                  "&icon_hash=" + icon_->dataHash() + "&source=3");
    // The locale headers follow the test machine's locale, so they are compared with what the
    // operation reports.
    const std::string locale = HSTNetworkOperation::localeIdentifier();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", "io.kithost.sdk.mac/1.6.11 (60)"},
        {"Accept-Charset", "utf-8"},
        {"Accept-Language", locale},
        {"Content-Language", locale},
        {"X-CrashKit-Developer-Token", "7d2e90b4c1f86a35e0d9b7c24a61f83e5b0c9d17"},
        {"X-CrashKit-API-Client-Id", "io.kithost.sdk.mac"},
        {"X-CrashKit-API-Client-Display-Version", "1.6.11"},
        {"X-CrashKit-API-Client-Build-Version", "60"},
        {"X-CrashKit-API-Key", "API-KEY-123"},
        {"Accept", "application/json"},
        {"X-CrashKit-Installation-ID", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
        {"X-CrashKit-Device-Model", "ThinkPad X1"},
        {"X-CrashKit-OS-Build-Version", "6.1.0-18-amd64"},
        {"X-CrashKit-OS-Display-Version", "12.0.0"},
        {"X-CrashKit-API-Client-Version", "1.6.11"},
    };
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : r.headers) {
        if (name == "Host") continue;
        sent.emplace_back(name, value);
    }
    EXPECT_EQ(sent, expected) << "no advertising token when identifiers are not collected";
}

// "update_required" arrives as the string "true" and still leads to an update. The notification
// goes out after the one download, before the PUT, and the update is not followed by a second
// download. The bundle identifier with an underscore ends the PUT's path as it stands.
TEST_F(SettingsOnboardingTest, UpdateRequiredPostsFirstThenUpdates) {
    debug_ = true;
    bundleIdentifier_ = "com.mireth_orvane";
    collectIdentifiers_ = true;
    server_.enqueue(json(R"({"app":{"status":"activated","update_required":"true"}})"));
    server_.enqueue({.status = 200});
    auto manager = makeManager(/*withIcon=*/false);
    manager->beginSettingsAndOnboardingOperations("K", kKits);
    ASSERT_TRUE(waitForLine("[KitHost] Starting onboarding with app update"));
    ASSERT_TRUE(server_.waitForRequests(2, 10s));
    ASSERT_TRUE(waitForTheRunToEnd(*manager));
    ASSERT_TRUE(waitForLine("[KitHost] completed application update"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u) << "no second download after an update";
    EXPECT_EQ(requests[0].header("X-CrashKit-Advertising-Token"), "AD-TOKEN");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].path, "/cfg/spi/v1/platforms/mac/apps/com.mireth_orvane");
    EXPECT_EQ(notifications(), (std::vector<size_t>{1})) << "posted before the update was sent";
    for (const auto& [name, value] : formParts(requests[1])) {
        EXPECT_EQ(name.rfind("app[icon]", 0), std::string::npos) << "no icon, no icon parts";
    }
}

// The bundle identifier names the settings folder; one that reads as a path must not move the
// file out of the kit's caches.
TEST_F(SettingsOnboardingTest, BundleIdentifiersThatReadAsPathsStayInsideTheCaches) {
    // Every settings path must lie under this folder.
    const std::filesystem::path caches =
        std::filesystem::path(root_) / "cache" / "io.kithost.sdk.mac.data";
    // Each identifier, taken as a path, would climb out of the caches or name the caches folder
    // itself.
    for (const std::string identifier : {"../../x", "..", ".", "a/../../../y"}) {
        SCOPED_TRACE(identifier);
        // Each run makes one request, so the count gives every iteration its own bundle folder.
        const std::string bundle = root_ + "/bundle-" + std::to_string(server_.requestCount());
        std::filesystem::create_directories(bundle);
        const platform::PlistValue::Dictionary info = {
            {"CFBundleIdentifier", platform::PlistValue(identifier)}};
        std::ofstream(bundle + "/Info.plist") << platform::xmlPropertyList(info);
        platform::Bundle::setMainBundlePath(bundle);
        server_.enqueue(json(R"({"app":{"status":"activated"}})"));
        auto manager = makeManager();
        // lexically_normal resolves ".." by text alone, so the check works whether or not the
        // folders exist yet.
        const auto settings = std::filesystem::path(manager->settingsPath()).lexically_normal();
        const auto relative = settings.lexically_relative(caches);
        // An empty relative path means the two share no base; a first element ".." means the file
        // sits above the caches.
        EXPECT_TRUE(!relative.empty() && *relative.begin() != "..") << settings;
        manager->beginSettingsAndOnboardingOperations("K", kKits);
        ASSERT_TRUE(waitForTheRunToEnd(*manager));
        // The file was written at the checked path, not only computed there.
        EXPECT_TRUE(std::filesystem::exists(settings)) << settings;
    }
    // Where the identifiers would lead if joined as they stand:
    // root/cache/io.kithost.sdk.mac.data/../../x resolves to root/x, and a bare ".." puts
    // settings.json straight into root/cache.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/x"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/cache/settings.json"));
}

// Debug is off, so the only line is the observer's. Once the notification is out the manager has
// ended its client: a new task is answered with -3, and the handler captures noTask by reference,
// relying on that answer coming before the call returns.
TEST_F(SettingsOnboardingTest, KnownAppWithoutUpdateEndsAfterTheNotification) {
    server_.enqueue(json(R"({"app":{"status":"activated"}})"));
    auto manager = makeManager();
    manager->beginSettingsAndOnboardingOperations("K", kKits);
    // A 10 s bound for the notification, polled every 10 ms.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (notifications().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"NOTIFICATION"})) << "debug lines stay quiet";
    bool noTask = false;
    manager->networkClient()->startDataTaskWithRequest(
        {.url = server_.baseUrl()},
        [&](const auto&, const auto&, const HSTErrorRef& e) { noTask = e && e->code == -3; });
    EXPECT_TRUE(noTask) << "the session ended with the run";
}

// A file from an earlier run is loaded when the manager is created. A 404, a body that is not
// JSON, JSON that is not an object and a reply of the wrong content type all log the download
// failure, with a second line naming which; the file stays as it was, nothing is posted and the
// settings in memory remain the old ones.
TEST_F(SettingsOnboardingTest, FailedDownloadsKeepTheOldFileAndPostNothing) {
    const std::string old = R"({"app":{"status":"activated"},"kept":true})";
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"client error", json("{}", 404), "[KitHost] failed to download settings"},
        {"not JSON", json("{\"app\": "), "[KitHost] Unable to complete settings download"},
        {"not an object", json("[1]"), "[KitHost] Unable to complete settings download"},
        {"wrong content type",
         {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
         "[KitHost] failed to download settings"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(m_);
            lines_.clear();
        }
        // The directory part of the settings path, created before the old file is written into it.
        std::string dir = settingsFile().substr(0, settingsFile().rfind('/'));
        std::system(("mkdir -p '" + dir + "'").c_str());
        std::ofstream(settingsFile()) << old;
        server_.enqueue(c.reply);
        auto manager = makeManager();
        ASSERT_TRUE(manager->settingsDictionary()) << "the previous run's settings, before";
        manager->beginSettingsAndOnboardingOperations("K", kKits);
        ASSERT_TRUE(waitForLine("[KitHost] failed to download settings")) << c.name;
        EXPECT_TRUE(waitForLine(c.line)) << c.name;
        EXPECT_EQ(readFile(settingsFile()), old) << c.name;
        EXPECT_TRUE(notifications().empty()) << c.name;
        EXPECT_EQ((*manager->settingsDictionary())["kept"], true) << c.name;
    }
}

// The first download reports a new app, so a create follows. Eleven 503 replies use up the retries
// as in the client's eleven-try case: 1 download plus 11 posts gives 12 requests and code -6. An
// unusable configure URL stops the form before any request, leaving only the download and code 0.
// Either way nothing is posted, and a log line holds "Code=" with the number and a space.
TEST_F(SettingsOnboardingTest, FailedCreatesPostNothing) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> onboarding;
        const char* configure;  // null: the stand-in
        size_t requests;
        long code;
    };
    const std::vector<Case> cases = {
        {"every attempt retryable", std::vector<ScriptedReply>(11, {.status = 503}), nullptr, 12,
         -6},
        {"form cannot be sent", {}, "https://bad host", 1, 0},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(m_);
            lines_.clear();
        }
        StandInServer server(ca_.issueServerIdentity("kit2").tlsConfig());
        setenv("SettingsEndpoint", server.baseUrl().c_str(), 1);
        setenv("ConfigureEndpoint", c.configure ? c.configure : server.baseUrl().c_str(), 1);
        server.enqueue(json(R"({"app":{"status":"new"}})"));
        for (const auto& r : c.onboarding) server.enqueue(r);
        auto manager = makeManager();
        manager->beginSettingsAndOnboardingOperations("K", kKits);
        ASSERT_TRUE(waitForLine("[KitHost] unable to complete application configure: ")) << c.name;
        EXPECT_EQ(server.requestCount(), c.requests) << c.name;
        EXPECT_TRUE(notifications().empty()) << c.name;
        bool found = false;
        for (const auto& l : lines()) {
            // The trailing space keeps "Code=-6" from matching a longer number.
            found |= l.find("Code=" + std::to_string(c.code) + " ") != std::string::npos;
        }
        EXPECT_TRUE(found) << c.name;
    }
}

// The operation is driven directly, with its own client and a recorder as delegate. The icon is
// 512.7 by 99.99, and the form must carry "512" and "99": the sizes are cut off, where rounding
// would give 513 and 100. An empty executable info gives no instance identifier.
TEST_F(SettingsOnboardingTest, IconSizesAreTruncated) {
    class Recorder : public HSTOnboardingOperationDelegate {
    public:
        void onboardingOperationDidCompleteAppCreation(HSTOnboardingOperation&,
                                                       const HSTErrorRef& e) override {
            // 0 stands for no error.
            done.set_value(e ? e->code : 0);
        }
        void onboardingOperationDidCompleteAppUpdate(HSTOnboardingOperation&,
                                                     const HSTErrorRef&) override {}
        std::promise<long> done;
    };
    server_.enqueue({.status = 201});
    auto recorder = std::make_shared<Recorder>();
    auto client =
        HSTNetworkClient::create(nullptr, platform::TrustStore::fromPem(ca_.rootCertificatePem()));
    HSTOnboardingOperation::Parameters p;
    p.delegate = recorder;
    p.APIKey = "K";
    p.appIdentifierModel = HSTApplicationIdentiferModel::create(
        "I", HSTExecutableInfo{}, std::make_shared<HSTIcon>("png", HSTIconSize{512.7, 99.99}),
        "com.x");
    p.endpointString = server_.baseUrl();
    p.networkClient = client;
    p.values = values();
    auto operation = HSTOnboardingOperation::create(p);
    operation->start();
    auto f = recorder->done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // The delegate's call does not end the operation, so its finishing is waited for separately.
    EXPECT_TRUE(operation->waitUntilFinished(5000ms));
    std::map<std::string, std::string> parts;
    // Collected by name, since only these parts are checked.
    for (const auto& [name, value] : formParts(server_.requests().at(0))) parts[name] = value;
    EXPECT_EQ(parts["app[icon][width]"], "512");
    EXPECT_EQ(parts["app[icon][height]"], "99");
    EXPECT_FALSE(parts.count("app[instance_identifier]")) << "no build-id, no identifier";
    client->invalidateAndCancel();
}

// The settings endpoint now names a server whose certificate comes from an outside authority.
// Debug is off, so the pinned set decides: the handshake is refused, the server sees no request,
// nothing is posted and a log line holds code -1202.
TEST_F(SettingsOnboardingTest, PinningRefusesAServerOutsideThePinnedSet) {
    TestCertificateAuthority stranger("Stranger");
    StandInServer outside(stranger.issueServerIdentity("outside").tlsConfig());
    outside.setDefaultReply(json("{}"));
    setenv("SettingsEndpoint", outside.baseUrl().c_str(), 1);
    auto manager = makeManager();
    manager->beginSettingsAndOnboardingOperations("K", kKits);
    ASSERT_TRUE(waitForLine("[KitHost] failed to download settings"));
    EXPECT_EQ(outside.requestCount(), 0u);
    EXPECT_TRUE(notifications().empty());
    bool named = false;
    for (const auto& l : lines()) named |= l.find("Code=-1202") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
