/*
 * Tests CrashKit's start-up and report handling by building a kit whose dependencies are lambdas
 * that append to a shared list of steps, then comparing that list and the captured console lines
 * with what each start path should produce. RecordedKit owns the scratch caches and support
 * directories, the recorded state and the kit itself; a test may change the dependencies through
 * beforeMake before make() builds the kit. Work the kit defers to the main queue, such as delegate
 * warnings, older callbacks and removing the launch marker, runs only when a test calls
 * DispatchQueue::drainMain, so expectations before and after that call differ on purpose. The last
 * test puts real earlier-run records in the caches and follows them through the delegate into
 * prepared packages and the analytics crash event.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "kits/crash/CRKReport.h"
#include "kits/crash/CrashKit.h"
#include "kits/host/HSTKitRegistry.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/PropertyList.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using testsupport::ScratchDirectory;

TEST(CrashKitTest, ClassCarriesTheKitIdentityAndIsKnownByName) {
    const HSTKitClass& kit = CrashKit::kitClass();
    EXPECT_EQ(kit.name, "CrashKit");
    EXPECT_TRUE(kit.conformsToHSTKit());
    EXPECT_EQ(kit.bundleIdentifier(), "com.kitvendor.crashkit.mac");
    EXPECT_EQ(kit.kitDisplayVersion(), "3.8.3");
    // ASSERT rather than EXPECT, so the test stops before calling an empty std::function on the
    // next line.
    ASSERT_TRUE(kit.kitBuildVersion);
    EXPECT_EQ(kit.kitBuildVersion(), "120");
    EXPECT_TRUE(kit.initializeIfNeeded);
    EXPECT_EQ(HSTKitRegistry::shared().lookup("CrashKit"), &kit);
    EXPECT_FALSE(CrashKit::isBetaSupported());
}

// A kit over a scratch caches directory that writes down each step of its start as it happens.
struct RecordedKit {
    // Root under which the kit's file manager makes its com.crashkit.data tree; also used to turn
    // report paths into relative steps.
    ScratchDirectory caches;
    // Holds the legacy defaults plist that deps.legacyDefaultsPath points at.
    ScratchDirectory support;
    // Order of the recorded steps is what the tests compare, so every lambda appends rather than
    // sets.
    std::vector<std::string> steps;
    // Backs both deps.debug and deps.setDebug, so a change after make() is still seen by the kit
    // at start.
    bool debug = false;
    // An empty value makes crash reporting fail to initialize, as the failure test relies on.
    std::string bundleIdentifier = "com.example.orvane";
    // Filled by logPreviousSessionCrashedOnDate; one entry per crash the kit reports to the
    // analytics kit.
    std::vector<std::chrono::system_clock::time_point> crashDates;
    std::unique_ptr<CrashKit> kit;
    // The kit's own report submission instead of the step recorder.
    bool realSubmission = false;

    // Stands in for the kit's report submission and records only the three hand-off calls, in the
    // order the kit makes them.
    struct Submission final : CRKReportSubmission {
        std::vector<std::string>* steps;
        explicit Submission(std::vector<std::string>* s) : steps(s) {}
        void processExistingReportPaths(const std::vector<std::string>&, bool) override {
            steps->push_back("earlier runs");
        }
        void handleExistingFilesInProcessing(const std::vector<std::string>&) override {
            steps->push_back("processing");
        }
        void handleExistingFilesInPrepared(const std::vector<std::string>&) override {
            steps->push_back("prepared");
        }
    };

    // Every lambda captures this, so the RecordedKit must stay where it is for as long as the kit
    // lives.
    void make() {
        CrashKit::Dependencies deps;
        deps.APIKey = [] { return std::optional<std::string>("api-key"); };
        deps.hostInstallID = [] { return std::string("HOST-ID"); };
        deps.isFirstInstall = [] { return false; };
        deps.settings = [] { return std::optional<nlohmann::json>(); };
        deps.debug = [this] { return debug; };
        deps.setDebug = [this](bool on) { debug = on; };
        deps.legacyDefaultsPath = [this] {
            return support.sub("com.crashkit/CRKUserDefaults.plist");
        };
        deps.makeFileManager = [this] {
            steps.push_back("file manager");
            return std::make_shared<CRKFileManager>(caches.path(), bundleIdentifier);
        };
        deps.controllerEnvironment.executionIdentifier = [] { return std::string("run1"); };
        deps.controllerEnvironment.installHandlers = [this](const CRKCrashContextSetup& setup) {
            // Strips the scratch prefix: a report path of caches.path() followed by
            // "/com.crashkit.data/com.example.orvane/v3/active/run1" is recorded as "handlers in
            // /com.crashkit.data/com.example.orvane/v3/active/run1".
            steps.push_back("handlers in " + setup.reportPath.substr(caches.path().size()));
            return true;
        };
        // Leaving reportSubmission unset lets the kit use its own, which the earlier-runs test
        // needs.
        if (!realSubmission) {
            deps.controllerEnvironment.reportSubmission = std::make_shared<Submission>(&steps);
        }
        deps.startInsights = [this](const std::optional<std::string>& token) {
            steps.push_back(token ? "insights with a token" : "insights");
        };
        deps.logPreviousSessionCrashedOnDate = [this](std::chrono::system_clock::time_point date) {
            crashDates.push_back(date);
        };
        deps.setHostAPIKey = [this](const std::string& key) { steps.push_back("key " + key); };
        deps.startHostWith = [this](const HSTKitObject& object) {
            steps.push_back("host with the " + object.kitClass().name + " object");
        };
        // Runs after every default is set, so a test's overrides win.
        if (beforeMake) beforeMake(deps);
        kit = std::make_unique<CrashKit>(std::move(deps));
    }
    // Changes the dependencies last, before the kit is made.
    std::function<void(CrashKit::Dependencies&)> beforeMake;
};

// Calling start twice must record each step once and log the version line once.
TEST(CrashKitTest, StartRunsItsStepsInOrderOnce) {
    RecordedKit r;
    r.make();
    auto delegate = std::make_shared<CrashKitDelegate>();
    delegate->crashKitDidDetectCrashDuringPreviousExecution = [] {};
    delegate->description = "LegacyDelegate";
    r.kit->setDelegate(delegate);
    EXPECT_FALSE(r.kit->isCrashKitStarted());

    // Capture begins before start so the version line can be checked as the very first line.
    testsupport::ConsoleCapture console;
    r.kit->start();
    r.kit->start();
    const std::vector<std::string> expected = {
        "file manager", "handlers in /com.crashkit.data/com.example.orvane/v3/active/run1",
        "earlier runs", "processing",
        "prepared",     "insights",
    };
    EXPECT_EQ(r.steps, expected);
    EXPECT_TRUE(r.kit->isCrashKitStarted());
    ASSERT_FALSE(console.lines().empty());
    EXPECT_EQ(console.lines().front(), "[CrashKit] Version 3.8.3 (120)");
    EXPECT_EQ(console.count("[CrashKit] Version 3.8.3 (120)"), 1u);
    // Not debugging: no host line.
    EXPECT_FALSE(console.contains("[CrashKit] Running on"));

    // The delegate warning waits for the main queue's turn.
    const std::string warning =
        "[CrashKit] The CrashKit delegate 'LegacyDelegate' implements deprecated methods.  Please "
        "see CrashKit for details.";
    EXPECT_EQ(console.count(warning), 0u);
    // Runs the queued main-queue work; only after it does the deprecated-delegate warning appear.
    platform::DispatchQueue::drainMain();
    EXPECT_EQ(console.count(warning), 1u);
    // The first main-loop turn removed the launch marker.
    EXPECT_FALSE(r.kit->crashReportingController()->launchFailureMarkerPresent());
}

TEST(CrashKitTest, LegacyStartsGiveTheHostTheKeyAndTheKitObject) {
    struct Case {
        const char* name;
        std::function<void(CrashKit&, std::shared_ptr<CrashKitDelegate>)> start;
        bool setsDelegate;
        const char* warning;  // null: none
    };
    // Only the delayed forms warn, and only the forms taking a delegate install it.
    const Case cases[] = {
        {"key", [](CrashKit& k, auto) { k.startWithAPIKey("k1"); }, false, nullptr},
        {"key and delegate", [](CrashKit& k, auto d) { k.startWithAPIKey("k1", d); }, true,
         nullptr},
        {"key after a delay", [](CrashKit& k, auto) { k.startWithAPIKeyAfterDelay("k1", 5.0); },
         false, "[CrashKit] Warning, startWithAPIKey:afterDelay: is deprecated."},
        {"key and delegate after a delay",
         [](CrashKit& k, auto d) { k.startWithAPIKeyAfterDelay("k1", d, 5.0); }, true,
         "[CrashKit] Warning, startWithAPIKey:delegate:afterDelay: is deprecated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedKit r;
        r.make();
        auto delegate = std::make_shared<CrashKitDelegate>();
        testsupport::ConsoleCapture console;
        c.start(*r.kit, delegate);
        // A legacy start only hands the key and the kit object to the host; no file manager or
        // handlers are made.
        EXPECT_EQ(r.steps, (std::vector<std::string>{"key k1", "host with the CrashKit object"}));
        EXPECT_EQ(r.kit->delegate() == delegate, c.setsDelegate);
        EXPECT_EQ(console.lines().size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(console.contains(c.warning));
        }
        // The host starts the kit; the kit does not start itself.
        EXPECT_FALSE(r.kit->isCrashKitStarted());
    }
}

TEST(CrashKitTest, TheBetaControllerIsMadeOnlyForBuildsThatMayLookForBetaBuilds) {
    struct Case {
        const char* name;
        bool supported;
        std::optional<std::string> token;
        const char* insightsStep;
        bool warned;
    };
    const Case cases[] = {
        {"not signed for distribution", false, "tok", "insights", false},
        // This system's case: eligible, but no token, so the check never starts.
        {"eligible without a token", true, std::nullopt, "insights", true},
        {"eligible with a token", true, "tok", "insights with a token", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before r, so it outlives the kit that keeps a pointer to it.
        platform::NotificationCenter center;
        RecordedKit r;
        r.beforeMake = [&](CrashKit::Dependencies& deps) {
            // Captures the case by reference; it stays valid for the whole loop iteration, while
            // the kit lives.
            deps.isBetaSupported = [&c] { return c.supported; };
            deps.betaEnvironment.betaTokenSource = [&c] { return c.token; };
            deps.betaEnvironment.notificationCenter = &center;
        };
        r.make();
        testsupport::ConsoleCapture console;
        r.kit->start();
        EXPECT_EQ(r.steps.back(), c.insightsStep);
        EXPECT_EQ(r.kit->betaController() != nullptr, c.supported);
        EXPECT_EQ(console.contains("[CrashKit] Beta could not be initialized"), c.warned);
        // Only a started check listens for the settings.
        EXPECT_EQ(center.observerCount(), c.supported && c.token ? 1u : 0u);
        // Drains queued work while center and the case still exist.
        platform::DispatchQueue::drainMain();
    }
}

TEST(CrashKitTest, FailedCrashReportingStillStartsTheAnalyticsKit) {
    RecordedKit r;
    // With an empty identifier the file manager is made but handlers are never installed, so the
    // steps go straight to insights.
    r.bundleIdentifier = "";
    r.make();
    // Set after make() but before start; read through deps.debug, this makes the kit log its
    // "Running on" line.
    r.debug = true;
    testsupport::ConsoleCapture console;
    r.kit->start();
    EXPECT_EQ(r.steps, (std::vector<std::string>{"file manager", "insights"}));
    EXPECT_TRUE(console.contains("[CrashKit] Running on "));
    EXPECT_TRUE(console.contains("[CrashKit] Crash reporting could not be initialized"));
    // Started means the controller exists, whether or not it could start.
    EXPECT_TRUE(r.kit->isCrashKitStarted());
    platform::DispatchQueue::drainMain();
}

TEST(CrashKitTest, DebugModeAndDelegateSettersWarnAfterStart) {
    RecordedKit r;
    r.make();
    r.kit->setDebugMode(false);
    EXPECT_TRUE(r.kit->debugMode());
    r.kit->start();
    // Capture starts after start, so only what the two setters log is examined.
    testsupport::ConsoleCapture console;
    r.kit->setDebugMode(true);
    r.kit->setDelegate(nullptr);
    EXPECT_TRUE(
        console.contains("[CrashKit] Warning, consider enabling debug mode before starting"));
    EXPECT_TRUE(console.contains("[CrashKit] Warning, setting delegate after start."));
    platform::DispatchQueue::drainMain();
}

TEST(CrashKitTest, InstallIDPrefersTheLegacyDefaultsValue) {
    RecordedKit r;
    r.make();
    EXPECT_EQ(r.kit->installID(), "HOST-ID");
    const std::string legacy = r.support.sub("com.crashkit/CRKUserDefaults.plist");
    // The legacy file's directory is made by the test; the kit only reads it.
    ASSERT_TRUE(platform::createDirectories(r.support.sub("com.crashkit"), 0700));
    // A corrupt file and a file without the key leave the host's identifier.
    ASSERT_TRUE(platform::writeFileAtomically(legacy, "not a plist", 0600));
    EXPECT_EQ(r.kit->installID(), "HOST-ID");
    platform::PlistValue::Dictionary values{{"other", platform::PlistValue("x")}};
    ASSERT_TRUE(platform::writeFileAtomically(legacy, platform::xmlPropertyList(values), 0600));
    EXPECT_EQ(r.kit->installID(), "HOST-ID");
    // com.crashkit.iuuid is the key whose value replaces the host's identifier.
    values["com.crashkit.iuuid"] = platform::PlistValue("LEGACY-ID");
    ASSERT_TRUE(platform::writeFileAtomically(legacy, platform::xmlPropertyList(values), 0600));
    EXPECT_EQ(r.kit->installID(), "LEGACY-ID");
    // What another user left in its place is not waited on or read through.
    for (const testsupport::HostileFile kind :
         {testsupport::HostileFile::Fifo, testsupport::HostileFile::LinkToDevZero}) {
        SCOPED_TRACE(testsupport::hostileFileName(kind));
        // Removed first so the hostile file can be made at the same path.
        ASSERT_TRUE(platform::removeFile(legacy));
        ASSERT_TRUE(testsupport::makeHostileFile(kind, legacy));
        testsupport::ConsoleCapture console;
        EXPECT_EQ(r.kit->installID(), "HOST-ID");
        EXPECT_TRUE(console.contains("[CrashKit] Ignoring the legacy defaults file: "));
    }
}

}  // namespace

namespace {

// Builds a metadata record of three JSON lines with the session id spliced in; its started_at of
// 1700000000 becomes the report's crash date, with build 77, version 2.1 and the two OS versions
// checked below.
std::string earlierMetadata(const std::string& session) {
    return "{\"identity\":{\"generator\":\"CrashKit Mac SDK/3.8.3\",\"api_key\":\"key\","
           "\"started_at\":1700000000,\"session_id\":\"" +
           session +
           "\"}}\n"
           "{\"host\":{\"os_build_version\":\"6.1.0-13-amd64\",\"os_display_version\":"
           "\"12.4.0\"}}\n"
           "{\"application\":{\"bundle_id\":\"com.example\",\"build_version\":\"77\","
           "\"display_version\":\"2.1\"}}\n";
}

// Sets one environment variable for a scope.
struct ScopedEnvironment {
    std::string name;
    // Overwrites any existing value; the destructor unsets the variable instead of restoring an
    // earlier value.
    ScopedEnvironment(std::string n, const char* value) : name(std::move(n)) {
        ::setenv(name.c_str(), value, 1);
    }
    ~ScopedEnvironment() { ::unsetenv(name.c_str()); }
};

TEST(CrashKitTest, ReportsOfEarlierRunsReachTheDelegateAndTheAnalyticsKit) {
    // Packages wait in prepared instead of going out.
    const ScopedEnvironment noUpload("CrashKitSubmitReports", "NO");
    struct Case {
        const char* name;
        bool hasDelegate;
        bool asks;    // the delegate implements the question whether to send
        bool legacy;  // the delegate implements the older callbacks
        bool answersFromAnotherThread;
    };
    // Six cases cover each combination of no delegate, the newer question, the older callbacks and
    // answering off the calling thread.
    const Case cases[] = {
        {"no delegate", false, false, false, false},
        {"a delegate that implements nothing", true, false, false, false},
        {"a delegate that asks", true, true, false, false},
        {"a delegate that answers from another thread", true, true, false, true},
        {"a delegate with the older callbacks only", true, false, true, false},
        {"a delegate with both", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedKit r;
        r.realSubmission = true;
        // A crash, a run that only recorded an error, and one that left nothing worth sending.
        const std::string active = "com.crashkit.data/com.example.orvane/v3/active/";
        r.caches.write(active + "crashed/metadata.crkrecord", earlierMetadata("crashed-run"));
        r.caches.write(active + "crashed/signal.crkrecord", "{\"signal\":{}}\n");
        r.caches.write(active + "errored/metadata.crkrecord", earlierMetadata("errored-run"));
        r.caches.write(active + "errored/errors_a.crkrecord", "{\"error\":{}}\n");
        r.caches.write(active + "quiet/metadata.crkrecord", earlierMetadata("quiet-run"));
        r.make();

        std::vector<std::string> asked;
        // Completions are kept and called after start returns, so the kit must wait for answers
        // given later.
        std::vector<std::pair<std::string, std::function<void(bool)>>> completions;
        std::vector<std::string> told;
        auto delegate = std::make_shared<CrashKitDelegate>();
        if (c.asks) {
            delegate->crashKitDidDetectReportForLastExecution =
                [&](std::shared_ptr<CRKReport> report, std::function<void(bool)> completion) {
                    // The identifier is the metadata's session_id; crash reports get a marker so
                    // the two can be told apart.
                    asked.push_back(report->identifier() + (report->isCrash() ? " (crash)" : ""));
                    if (report->identifier() == "crashed-run") {
                        EXPECT_EQ(report->bundleVersion(), "77");
                        EXPECT_EQ(report->bundleShortVersionString(), "2.1");
                        EXPECT_EQ(report->OSVersion(), "12.4.0");
                        EXPECT_EQ(report->OSBuildVersion(), "6.1.0-13-amd64");
                        EXPECT_EQ(report->crashedOnDate().time_since_epoch(),
                                  std::chrono::seconds(1700000000));
                    }
                    completions.emplace_back(report->identifier(), std::move(completion));
                };
        }
        if (c.legacy) {
            delegate->didDetectCrashDuringPreviousExecution = [&](std::shared_ptr<CRKReport> rep) {
                told.push_back("told of " + rep->identifier());
            };
            delegate->crashKitDidDetectCrashDuringPreviousExecution = [&] {
                told.push_back("told");
            };
        }
        if (c.hasDelegate) r.kit->setDelegate(delegate);
        r.kit->start();
        // The question is asked during the start, once for each report worth sending; the older
        // callbacks wait for the main queue.
        EXPECT_TRUE(told.empty());
        // Sorted because the order reports are asked in is not fixed.
        std::sort(asked.begin(), asked.end());
        const std::vector<std::string> expectedAsked = {"crashed-run (crash)", "errored-run"};
        EXPECT_EQ(asked, c.asks ? expectedAsked : std::vector<std::string>());
        // The delegate's answer decides: the crash is sent, the error report is not.
        const auto answerAll = [&completions] {
            // Answers yes for crashed-run only, so errored-run is declined.
            for (auto& [identifier, completion] : completions)
                completion(identifier == "crashed-run");
        };
        if (c.answersFromAnotherThread) {
            // Joined before drainMain, so every answer has been given when the main queue runs.
            std::thread(answerAll).join();
        } else {
            answerAll();
        }
        // Runs the older callbacks queued on the main queue, then waits up to ten seconds for the
        // packaging operations.
        platform::DispatchQueue::drainMain();
        auto controller = r.kit->crashReportingController();
        ASSERT_TRUE(controller);
        ASSERT_TRUE(controller->operationQueue()->waitUntilAllOperationsAreFinished(
            std::chrono::seconds(10)));

        const CRKFileManager files(r.caches.path(), r.bundleIdentifier);
        // With submission off, packages stay in prepared: one when the delegate declined
        // errored-run, two when nobody was asked.
        EXPECT_EQ(files.preparedPathContents().size(), c.asks ? 1u : 2u);
        EXPECT_TRUE(files.processingPathContents().empty());
        std::vector<std::string> left;
        for (const std::string& path : files.activePathContents()) {
            left.push_back(path.substr(path.find_last_of('/') + 1));
        }
        // The three earlier runs are gone from active; only the current run1 directory is left.
        EXPECT_EQ(left, std::vector<std::string>{"run1"});

        if (c.legacy) {
            // Per report: the form with the report, then the one without.
            ASSERT_EQ(told.size(), 4u);
            // Report forms are told[0] and told[2], each followed by the bare form; their order
            // between reports is sorted away.
            std::vector<std::string> reports = {told[0], told[2]};
            std::sort(reports.begin(), reports.end());
            EXPECT_EQ(reports,
                      (std::vector<std::string>{"told of crashed-run", "told of errored-run"}));
            EXPECT_EQ(told[1], "told");
            EXPECT_EQ(told[3], "told");
        } else {
            EXPECT_TRUE(told.empty());
        }
        // Only the crash becomes the analytics kit's crash event, once, dated when it was
        // recorded.
        ASSERT_EQ(r.crashDates.size(), 1u);
        EXPECT_EQ(r.crashDates[0].time_since_epoch(), std::chrono::seconds(1700000000));
    }
}

}  // namespace
