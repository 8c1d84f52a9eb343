// The analytics controller: the settings gate, rotation by size and by flush events, the crash
// event's own file, what a disabled kit removes and what a failed step keeps, with packages
// waiting on disk where the test reads them; and, against a loopback stand-in of the events
// service, which packages go once and which an answer removes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>

#include "kits/analytics/INSActivity.h"
#include "kits/analytics/INSCrashEvent.h"
#include "kits/analytics/INSCrashMetadata.h"
#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSInsightsController.h"
#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSMetadata.h"
#include "kits/analytics/INSPackageLogOperation.h"
#include "kits/analytics/INSSettings.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "kits/analytics/upload/INSUploader.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/TrustStore.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/kits/analytics/FileSizeLimit.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Json = nlohmann::json;

struct ParsedLine {
    std::string name;
    Json payload;
};

std::vector<ParsedLine> parseLines(const std::vector<std::string>& lines) {
    std::vector<ParsedLine> parsed;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
        EXPECT_EQ(fields.size(), 4u) << line;
        if (fields.size() != 4) continue;
        EXPECT_EQ(std::stoul(fields[2]), fields[3].size());
        parsed.push_back({fields[1], Json::parse(fields[3], nullptr, false)});
    }
    return parsed;
}

// Waits, as a test ends however it ends (an assertion that returns early included), until the
// event queue has run all it holds: a block the test queued reaches its locals and the
// controller, and a bounded wait that gave up leaves it queued. Declared after those locals, so
// it goes first.
class QueueDrainedAtEnd {
public:
    explicit QueueDrainedAtEnd(std::shared_ptr<platform::OperationQueue> queue)
        : queue_(std::move(queue)) {}
    ~QueueDrainedAtEnd() { queue_->waitUntilAllOperationsAreFinished(); }
    QueueDrainedAtEnd(const QueueDrainedAtEnd&) = delete;
    QueueDrainedAtEnd& operator=(const QueueDrainedAtEnd&) = delete;

private:
    std::shared_ptr<platform::OperationQueue> queue_;
};

class ControllerFixture : public ::testing::Test {
protected:
    void start() {
        INSInsightsController::Environment env;
        env.kitHostSettings = [this] { return settings; };
        env.isFirstInstall = [] { return false; };
        env.makeMetadata = [](const std::optional<std::string>&) {
            INSMetadata::Values values;
            values.APIKey = "key";
            values.installationId = "install";
            values.executionIdentifier = "this-run";
            return std::make_shared<INSMetadata>(values);
        };
        env.setAdvertisingToken = [](const std::optional<std::string>&) {};
        env.makeRetryHandler = [roots = pinnedRoots] {
            auto handler = std::make_shared<INSNetworkRetryHandler>(roots);
            handler->setDelayQueue(platform::DispatchQueue::serial("controller-test-delays"));
            return handler;
        };
        env.notificationCenter = &center;
        controller = std::make_unique<INSInsightsController>(std::nullopt, root.path(), env);
        drain();
    }

    // Every queued step done. A step's input is removed on the queue right after the step made
    // its output, so an idle queue leaves no log beside its compressed copy and no compressed log
    // beside a package.
    void drain() {
        ASSERT_TRUE(controller->eventQueue()->waitUntilAllOperationsAreFinished(
            std::chrono::seconds(10)));
        for (const auto& gz : files("gz")) {
            EXPECT_FALSE(platform::pathExists(INSFileUtils::replacingPathExtension(gz, "log")))
                << gz;
        }
        EXPECT_TRUE(files("gz").empty() || files("multipartmime").empty());
    }

    void post(const std::string& name) { center.post(name); }

    std::string eventsDirectory() const { return root.sub("events"); }
    std::set<std::string> files(const std::string& extension) const {
        return INSFileUtils::filesWithExtension(extension, eventsDirectory());
    }

    // The event lines of every waiting package, one list per package, oldest first by content.
    std::vector<std::vector<ParsedLine>> packagedLogs() const {
        std::vector<std::vector<ParsedLine>> logs;
        for (const std::string& package : files("multipartmime")) {
            const std::string boundary = INSInsightsController::boundaryFromURL(package);
            std::string error;
            auto parts = testsupport::parseMultipartBody(platform::readFile(package).value_or(""),
                                                         boundary, &error);
            EXPECT_TRUE(parts) << error;
            if (!parts) continue;
            EXPECT_EQ(parts->size(), 1u);
            logs.push_back(parseLines((*parts)[0].lines()));
        }
        return logs;
    }

    // About padding bytes of attributes (in values of the longest length kept, 100).
    void logCustom(const std::string& name, size_t padding = 0) {
        Json attributes = Json::object();
        for (size_t i = 0; i * 100 < padding; ++i) {
            attributes["p" + std::to_string(i)] = std::string(100, 'p');
        }
        controller->logEvent(std::make_shared<INSCustomEvent>(name, attributes));
    }

    testsupport::ScratchDirectory root;
    platform::NotificationCenter center;
    std::optional<Json> settings;
    std::shared_ptr<const platform::TrustStore> pinnedRoots;  // the uploads' roots
    std::unique_ptr<INSInsightsController> controller;
};

// The controller with settings from the start (kept from an earlier download) that send its
// packages to a loopback stand-in of the events service, pinned to the stand-in's root. The
// kit's diagnostic lines are on and captured. Time stands still: a retry's back-off never ends.
class UploadingControllerFixture : public ControllerFixture {
protected:
    UploadingControllerFixture() {
        pinnedRoots = platform::TrustStore::fromPem(service.rootCertificatePem());
        settings = Json{{"analytics", {{"url", service.eventsUrl()}}}};
        INSLogger::sharedLogger().setDebugMode(true);
    }
    ~UploadingControllerFixture() override {
        controller.reset();
        INSLogger::sharedLogger().setDebugMode(false);
    }

    // A package an earlier run left, named after its boundary.
    std::string leavePackage(const std::string& boundary) {
        const std::string gz = root.sub(boundary + ".gz");
        EXPECT_TRUE(platform::writeGzipFile(gz, "{\"event\":\"" + boundary + "\"}\n", 0600));
        EXPECT_TRUE(platform::createDirectories(eventsDirectory(), 0700));
        const std::string package = eventsDirectory() + "/" + boundary + ".multipartmime";
        INSPackageLogOperation(gz, package, boundary).start();
        EXPECT_TRUE(platform::pathExists(package));
        return package;
    }
    // The back-off delays asked for so far: the short ones.
    size_t backoffs() const {
        size_t count = 0;
        for (auto delay : time.clock->delays()) count += delay < std::chrono::minutes(1) ? 1 : 0;
        return count;
    }
    size_t consoleLines(const std::string& line) const {
        const auto lines = console.lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    testsupport::ScopedFakeClock time;
    testsupport::EventsServiceStandIn service;
    testsupport::ConsoleCapture console;
};

// A package the service refuses for good (a 4xx other than 408, 420 and 429) would get the same
// answer at every start: it is removed, with a line that says so. One refused for a passing
// reason is retried and stays on disk meanwhile.
TEST_F(UploadingControllerFixture, APackageRefusedForGoodIsRemovedAndATransientRefusalKept) {
    struct Case {
        int status;
        bool removed;
    };
    const Case cases[] = {{400, true},  {404, true},  {413, true},
                          {408, false}, {429, false}, {503, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        controller.reset();
        for (const auto& path : INSFileUtils::allFilesInDirectory(eventsDirectory())) {
            platform::removePath(path);
        }
        service.server().setDefaultReply({c.status, {}, "{}"});
        const std::string boundary = "B" + std::to_string(c.status);
        const std::string package = leavePackage(boundary);
        console.clear();
        const size_t backoffsBefore = backoffs();
        start();
        const std::string refused = "[Insights] The events service refused '" + boundary +
                                    "' (status " + std::to_string(c.status) + "); removing it";
        if (c.removed) {
            ASSERT_TRUE(testsupport::pollUntil([&] { return !platform::pathExists(package); }));
            drain();
            EXPECT_EQ(consoleLines(refused), 1u);
        } else {
            // The answer asks for a back-off delay (the tasks' own time-out is an hour away); the
            // package waits, and once the delay is over it goes again.
            ASSERT_TRUE(testsupport::pollUntil([&] { return backoffs() > backoffsBefore; }));
            drain();
            EXPECT_TRUE(platform::pathExists(package));
            EXPECT_EQ(consoleLines(refused), 0u);
            const size_t sent = service.packages().size();
            time.clock->advance(std::chrono::seconds(3));
            EXPECT_TRUE(service.waitForPackages(sent + 1, std::chrono::seconds(10)));
            EXPECT_EQ(consoleLines("[Insights] Scheduling retry for '" + boundary + "'."), 1u);
        }
    }
}

// With the previous run's settings at hand, start-up finds a waiting package both in its clean-up
// and when it applies those settings: the package is still queued, and sent, once.
TEST_F(UploadingControllerFixture, AWaitingPackageIsQueuedOnceAtStart) {
    service.enqueueReply({202, {}, "{}", std::chrono::milliseconds(300)});
    const std::string package = leavePackage("B-ONCE");
    start();
    ASSERT_TRUE(testsupport::pollUntil([&] { return !platform::pathExists(package); }));
    drain();
    EXPECT_EQ(consoleLines("[Insights] Transmitting packaged events for 'B-ONCE'."), 1u);
    EXPECT_EQ(service.packages().size(), 1u);
}

TEST_F(ControllerFixture, EventsBeforeSettingsAreWrittenAndFlushEventsEndTheirLog) {
    start();
    logCustom("first");
    post("NSApplicationDidBecomeActiveNotification");
    drain();
    logCustom("second");
    post("NSApplicationWillResignActiveNotification");
    drain();
    post("NSApplicationWillTerminateNotification");  // does not end its log
    drain();

    auto logs = packagedLogs();
    ASSERT_EQ(logs.size(), 2u) << "uploads wait for settings; the packages stay";
    std::sort(logs.begin(), logs.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::vector<std::string> names;
    for (const auto& line : logs[0]) names.push_back(line.name);
    EXPECT_EQ(names, (std::vector<std::string>{"metadata", "app_launched", "custom",
                                               "app_became_active"}));
    EXPECT_EQ(logs[0][0].payload["session_id"], "this-run");
    names.clear();
    for (const auto& line : logs[1]) names.push_back(line.name);
    EXPECT_EQ(names, (std::vector<std::string>{"metadata", "custom", "app_became_inactive"}));
    EXPECT_EQ(files("log").size(), 1u) << "the terminate event's log is still open";
    EXPECT_TRUE(files("gz").empty());
}

TEST_F(ControllerFixture, TheEventThatFindsTheLogOverTheLimitIsItsLast) {
    start();
    // Lines of about 1 kB, each written before the next is logged.
    for (int i = 0; i < 10; ++i) {
        logCustom("e" + std::to_string(i), 1000);
        drain();
    }
    const auto packages = files("multipartmime");
    ASSERT_EQ(packages.size(), 1u);
    const std::string boundary = INSInsightsController::boundaryFromURL(*packages.begin());
    auto parts = testsupport::parseMultipartBody(
        platform::readFile(*packages.begin()).value_or(""), boundary);
    ASSERT_TRUE(parts);
    const std::vector<std::string> lines = (*parts)[0].lines();
    ASSERT_GE(lines.size(), 3u);
    // The log held more than 8000 bytes before its last line, and not before the one ahead.
    size_t beforeLast = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) beforeLast += lines[i].size() + 1;
    EXPECT_GT(beforeLast, 8000u);
    EXPECT_LE(beforeLast - (lines[lines.size() - 2].size() + 1), 8000u);
    const auto parsed = parseLines(lines);
    const std::string last = parsed.back().payload["custom_type"];
    EXPECT_EQ(files("log").size(), 1u) << "the next event went into a new file";
    EXPECT_NE(last, "e9");
}

TEST_F(ControllerFixture, ABurstTakenInOneTurnIsCutWhereEventsOneAtATimeWouldBe) {
    start();
    // Everything below waits for one turn of the queue, which then writes it in a few writes.
    controller->eventQueue()->setSuspended(true);
    for (int i = 0; i < 30; ++i) {
        logCustom("b" + std::to_string(i), i % 3 == 0 ? 900 : 300);
        if (i == 12) post("NSApplicationWillResignActiveNotification");
        if (i == 20) {
            controller->logCrashEvent(std::make_shared<INSCrashEvent>(
                INSEvent::Date(std::chrono::seconds(1700000000)), INSCrashStateUnknown));
        }
    }
    controller->eventQueue()->setSuspended(false);
    drain();
    post("NSApplicationWillResignActiveNotification");  // ends the last log
    drain();

    std::vector<std::string> order;
    size_t crashLogs = 0;
    for (const std::string& package : files("multipartmime")) {
        const std::string boundary = INSInsightsController::boundaryFromURL(package);
        auto parts =
            testsupport::parseMultipartBody(platform::readFile(package).value_or(""), boundary);
        ASSERT_TRUE(parts);
        const std::vector<std::string> lines = (*parts)[0].lines();
        const auto parsed = parseLines(lines);
        ASSERT_GE(parsed.size(), 2u);
        EXPECT_EQ(parsed[0].name, "metadata");
        if (parsed[1].name == "app_crashed") {
            ++crashLogs;
            EXPECT_EQ(parsed.size(), 2u) << "the crash event's log holds it alone";
            continue;
        }
        // Every log ends at a flush event, before the crash event, or with the event that found
        // it over the limit; no earlier line found it so.
        size_t size = 0;
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_LE(size, 8000u) << "line " << i << " should have ended its log";
            size += lines[i].size() + 1;
        }
        EXPECT_TRUE(size > 8000 || parsed.back().name == "app_became_inactive" ||
                    parsed.back().payload.value("custom_type", "") == "b20")
            << parsed.back().name << " after " << size << " bytes";
        for (const auto& line : parsed) {
            if (line.name == "custom") order.push_back(line.payload["custom_type"]);
        }
    }
    EXPECT_EQ(crashLogs, 1u);
    // Each event once; logs are read in no particular order, so compare as sets of names.
    std::sort(order.begin(), order.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) expected.push_back("b" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(files("log").empty());
}

TEST_F(ControllerFixture, DisabledSettingsRemoveEveryLogAndLaterSettingsAreTaken) {
    start();
    logCustom("before");
    post("NSApplicationDidBecomeActiveNotification");
    drain();
    ASSERT_FALSE(files("multipartmime").empty());

    settings = Json{{"features", {{"collect_analytics", false}}}};
    center.post(INSInsightsController::kSettingsAvailableNotification);
    drain();
    logCustom("dropped");
    drain();
    EXPECT_TRUE(INSFileUtils::allFilesInDirectory(eventsDirectory()).empty());

    // A fresh download that allows collection again is taken (the upload then fails at once:
    // there is no host of that name, and the package waits).
    settings = Json{{"features", {{"collect_analytics", true}}},
                    {"analytics", {{"max_byte_size_per_file", 50}}}};
    center.post(INSInsightsController::kSettingsAvailableNotification);
    drain();
    EXPECT_EQ(controller->settings()->maximumPayloadSize(), 50);
}

TEST_F(ControllerFixture, ACrashEventGetsAFileOfItsOwnDescribedByTheCrashedSession) {
    ASSERT_TRUE(platform::createDirectories(root.path(), 0700));
    const Json crashed = {{"session_id", "crashed-run"}, {"started_at", 5}};
    ASSERT_TRUE(INSCrashMetadata::writeSerializedDictionary(crashed, root.sub("crash_metadata")));
    start();
    // The launch event's write is queued before the crash event: its log must not take the
    // crash event.
    controller->logCrashEvent(std::make_shared<INSCrashEvent>(
        INSEvent::Date(std::chrono::seconds(1700000000)), INSCrashStateUnknown));
    drain();

    bool found = false;
    for (const auto& log : packagedLogs()) {
        bool hasCrash = false;
        for (const auto& line : log) hasCrash = hasCrash || line.name == "app_crashed";
        if (!hasCrash) {
            for (const auto& line : log) {
                if (line.name == "metadata") {
                    EXPECT_EQ(line.payload["session_id"], "this-run");
                }
            }
            continue;
        }
        found = true;
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].name, "metadata");
        EXPECT_EQ(log[0].payload, crashed);
        EXPECT_EQ(log[1].payload["crash_state"], "unknown");
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(INSCrashMetadata::readSerializedDictionaryFromURL(root.sub("crash_metadata"))
                  .value_or(Json())["session_id"],
              "this-run");
}

TEST_F(ControllerFixture, AFailedCompressionKeepsTheLogForTheNextAttempt) {
    start();
    logCustom("kept");
    drain();
    const auto logs = files("log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = *logs.begin();
    // The compressed file's temporary name is taken by a directory: the step fails.
    const std::string blocker = INSFileUtils::replacingPathExtension(log, "gz") + ".tmp";
    ASSERT_TRUE(platform::createDirectories(blocker, 0700));
    ASSERT_TRUE(platform::createDirectories(blocker + "/inside", 0700));
    post("NSApplicationDidBecomeActiveNotification");
    drain();
    EXPECT_TRUE(platform::pathExists(log)) << "the events were not moved on: the log stays";
    EXPECT_TRUE(files("gz").empty());
    EXPECT_TRUE(files("multipartmime").empty());
    EXPECT_EQ(parseLines([&] {
                  std::vector<std::string> lines;
                  std::stringstream in(platform::readFile(log).value_or(""));
                  for (std::string line; std::getline(in, line);) lines.push_back(line);
                  return lines;
              }())
                  .back()
                  .name,
              "app_became_active");
}

// Compression and packaging run as one step of the queue, gated as two: a package that cannot be
// written (a full disk) leaves the compressed log, whose own log is gone once the compressed copy
// was in place, and the next start packages it whole.
TEST_F(ControllerFixture, AFailedPackagingKeepsTheCompressedLogForTheNextStart) {
    start();
    logCustom("kept", 2000);  // a log that compresses to far less than its package takes
    drain();
    const auto logs = files("log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = *logs.begin();
    // The compressed log's length, from the same compressor.
    testsupport::ScratchDirectory probe;
    platform::GzipWriter writer(platform::GzipWriter::kFastestLevel);
    ASSERT_TRUE(
        writer.writeFile(probe.sub("probe.gz"), platform::readFile(log).value_or(""), 0600));
    {
        // Room for the compressed log, not for its package: the part's headers alone take more.
        testsupport::FileSizeLimit limit(writer.lastWrittenStream().size() + 100);
        const QueueDrainedAtEnd drained(controller->eventQueue());  // under the limit
        controller->eventQueue()->addOperation([&] { controller->rotateAndSubmitCurrentLog(); });
        ASSERT_TRUE(
            controller->eventQueue()->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
    }
    drain();
    EXPECT_FALSE(platform::pathExists(log));
    EXPECT_EQ(files("gz").size(), 1u);
    EXPECT_TRUE(files("multipartmime").empty());

    controller.reset();
    start();
    EXPECT_TRUE(files("gz").empty());
    std::vector<std::string> names;
    for (const auto& packaged : packagedLogs()) {
        for (const auto& line : packaged) {
            if (line.name == "custom") names.push_back(line.payload["custom_type"]);
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

// A rotated log's bytes are at hand when its compression runs, but a log removed before that (a
// disabled kit's clean-up, the user) stays removed: no compressed copy and no package brings it
// back. A log left alone arrives whole.
TEST_F(ControllerFixture, ALogRemovedBeforeItsCompressionIsNotBroughtBack) {
    start();
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed);
        logCustom(removed ? "removed" : "kept");
        drain();
        const std::set<std::string> packagesBefore = files("multipartmime");
        const QueueDrainedAtEnd drained(controller->eventQueue());  // before `removed` goes
        // The rotation queues the log's steps behind this turn, which removes the log first.
        controller->eventQueue()->addOperation([&] {
            const std::string finished = controller->currentLogURL();
            controller->rotateAndSubmitCurrentLog();
            if (removed) {
                EXPECT_TRUE(platform::removeFile(finished));
            }
        });
        drain();
        EXPECT_TRUE(files("log").empty());
        EXPECT_TRUE(files("gz").empty());
        EXPECT_EQ(files("multipartmime").size(), packagesBefore.size() + (removed ? 0u : 1u));
    }
    std::vector<std::string> names;
    for (const auto& log : packagedLogs()) {
        for (const auto& line : log) {
            if (line.name == "custom") names.push_back(line.payload["custom_type"]);
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

// Each logged event keeps the process from being ended from its hand-over until its line is on
// disk, and no longer: a held activity that is never ended would keep the process up for ever.
TEST_F(ControllerFixture, EachEventHoldsAnActivityFromItsHandOverUntilItsLineIsWritten) {
    start();
    const auto logs = files("log");
    ASSERT_EQ(logs.size(), 1u) << "the launch event's log";
    const std::string log = *logs.begin();
    const std::string written = platform::readFile(log).value_or("");
    const long before = INSActivity::heldActivityCount();
    controller->eventQueue()->setSuspended(true);
    for (const char* name : {"a", "b", "c"}) logCustom(name);
    EXPECT_EQ(INSActivity::heldActivityCount(), before + 3);
    EXPECT_EQ(platform::readFile(log).value_or(""), written) << "nothing written yet";
    controller->eventQueue()->setSuspended(false);
    drain();
    EXPECT_EQ(INSActivity::heldActivityCount(), before);
    const std::string now = platform::readFile(log).value_or("");
    ASSERT_GT(now.size(), written.size());
    std::vector<std::string> added;
    std::stringstream in(now.substr(written.size()));
    for (std::string line; std::getline(in, line);) added.push_back(line);
    ASSERT_EQ(added.size(), 3u);
}

// The steps of a finished log (compress, package and upload) are let go once they have run:
// nothing of them, the uploader they hold included, outlives the controller.
TEST_F(ControllerFixture, TheStepsOfARotatedLogAreReleasedOnceTheyHaveRun) {
    start();
    logCustom("x");
    post("NSApplicationDidBecomeActiveNotification");
    drain();
    ASSERT_EQ(files("multipartmime").size(), 1u);
    std::weak_ptr<INSUploader> uploader = controller->uploader();
    controller.reset();
    EXPECT_TRUE(testsupport::pollUntil([&] { return uploader.expired(); }));
}

// The queue's work is background work: its thread's wake-up, at each event an application logs,
// must not preempt the application's thread that logged it.
TEST_F(ControllerFixture, TheEventQueueRunsAsBackgroundWork) {
    start();
    std::atomic<int> policy{-1};
    const QueueDrainedAtEnd drained(controller->eventQueue());
    controller->eventQueue()->addOperation([&] { policy = ::sched_getscheduler(0); });
    drain();
    EXPECT_EQ(policy.load(), SCHED_BATCH);
}

TEST_F(ControllerFixture, LogsAndDirectoriesAreOwnerOnly) {
    start();
    logCustom("x");
    post("NSApplicationDidBecomeActiveNotification");
    drain();
    const auto mode = [](const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(eventsDirectory()), 0700u);
    EXPECT_EQ(mode(root.sub("crash_metadata")), 0600u);
    for (const auto& package : files("multipartmime")) EXPECT_EQ(mode(package), 0600u);
}

}  // namespace
