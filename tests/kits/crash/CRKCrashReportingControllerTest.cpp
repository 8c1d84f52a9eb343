/*
 * Exercises start-up of the crash reporting controller against a scratch caches directory.
 * ProcessRun builds one controller per simulated process and wires in a fake delegate, a recording
 * submission and environment hooks. Those hooks record each handler installation and each internal
 * key instead of acting on them, and start() then calls startWithProfilingMark. Several runs can
 * share one caches directory, and a run in a forked child can die through _exit. The tests can
 * then check how the next start-up reads the launch marker, which leftovers it hands on and which
 * directories it locks. Draining the main queue stands in for the first main-loop turn, which
 * removes the launch marker.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "kits/crash/CRKCrashReportingController.h"
#include "kits/crash/CRKProfile.h"
#include "platform/os/Files.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using testsupport::ScratchDirectory;

// A delegate driven by its public fields: settings feeds CRKSettings with no other sources,
// crashCallback decides whether a crash callback is installed, and each signal question is
// recorded in the order it is asked.
class FakeDelegate final : public CRKCrashReportingControllerDelegate {
public:
    std::optional<nlohmann::json> settings;
    bool crashCallback = false;
    std::set<int> deliveredAsSignals;
    std::vector<int> askedSignals;
    bool shouldInstallCrashCallback() override { return crashCallback; }
    bool reportingControllerEnsureDeliveryOfUnixSignal(int signal) override {
        askedSignals.push_back(signal);
        // Answers yes only for signals listed in deliveredAsSignals.
        return deliveredAsSignals.count(signal) > 0;
    }
    void detectedCrash() override {}
    bool reportingControllerMustInformDelegateOfReports() override { return false; }
    std::optional<std::string> APIKeyForCrashReportingController() override { return "key"; }
    std::string installIDForCrashReportingController() override { return "INSTALL"; }
    bool isFirstInstallForCrashReportingController() override { return true; }
    CRKSettings settingsForCrashReportingController() override {
        CRKSettings::Sources none;
        return CRKSettings(settings, none);
    }
};

// Keeps the last list passed to each hook; urgent stays empty until processExistingReportPaths is
// called, which the disabled-reporting test relies on.
struct RecordingSubmission final : CRKReportSubmission {
    std::vector<std::string> active;
    std::optional<bool> urgent;
    std::vector<std::string> processing;
    std::vector<std::string> prepared;
    void processExistingReportPaths(const std::vector<std::string>& paths, bool u) override {
        active = paths;
        urgent = u;
    }
    void handleExistingFilesInProcessing(const std::vector<std::string>& paths) override {
        processing = paths;
    }
    void handleExistingFilesInPrepared(const std::vector<std::string>& paths) override {
        prepared = paths;
    }
};

// One process's crash reporting over a shared caches directory.
struct ProcessRun {
    FakeDelegate delegate;
    std::shared_ptr<RecordingSubmission> submission = std::make_shared<RecordingSubmission>();
    std::vector<CRKCrashContextSetup> installs;
    std::vector<std::string> recorded;  // internal keys, "key=value"
    std::unique_ptr<CRKCrashReportingController> controller;
    bool started = false;

    // installs_ok sets what the installation hook returns, so passing false simulates handlers
    // that could not be installed.
    ProcessRun(const std::string& caches, const std::string& execution, bool installs_ok = true) {
        CRKCrashReportingController::Environment env;
        // The execution identifier names this run's directory under the active path, as the setup
        // test shows with cafe01.
        env.executionIdentifier = [execution] { return execution; };
        env.debug = [] { return true; };
        // These hooks capture this, so a ProcessRun must stay where it was built for as long as
        // its controller lives.
        env.installHandlers = [this, installs_ok](const CRKCrashContextSetup& setup) {
            installs.push_back(setup);
            return installs_ok;
        };
        env.reportSubmission = submission;
        env.recordInternalKeyValue = [this](const std::string& key, const std::string& value) {
            recorded.push_back(key + "=" + value);
        };
        controller = std::make_unique<CRKCrashReportingController>(
            std::make_shared<CRKFileManager>(caches, std::string("com.example.orvane")), &delegate,
            env);
    }
    bool start() {
        // Starts with an empty profiling mark and no second argument, and keeps the result in
        // started.
        started = controller->startWithProfilingMark(CRKProfileMark(), std::nullopt);
        return started;
    }
};

// Starts a run in a child process that dies with _exit() before its first main-loop turn.
void startInChildAndDieDuringLaunch(const std::string& caches, const std::string& execution) {
    // The fork lets the run die without running its destructors or draining the main queue. _exit
    // skips both, so the launch marker is left behind for the next start-up.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit status 0 means start succeeded in the child.
        ProcessRun run(caches, execution);
        ::_exit(run.start() ? 0 : 1);
    }
    int status = 0;
    // Polls every 5 ms without blocking, for at most 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // If the child is still running at the deadline, it is killed and reaped so no zombie is left,
    // and then the test fails.
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not finish its start-up";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The marker table: how the previous launch ended, and what the next start-up concludes.
TEST(CRKLaunchMarkerTest, NextStartUpTellsAFailedLaunchFromANormalOne) {
    // How the run before the next start-up ended.
    enum class Previous {
        KilledBeforeFirstLoopTurn,
        NormalRun,
        HandlersNotInstalled,
        LiveInstance
    };
    struct Case {
        const char* what;
        Previous previous;
        bool lastLaunchFailed;
        bool previousIsLeftover;
    };
    // A killed launch and a run whose handlers failed both count as failed launches, and only a
    // live instance keeps its directory from being a leftover.
    const std::vector<Case> cases = {
        {"killed before the first loop turn", Previous::KilledBeforeFirstLoopTurn, true, true},
        {"normal run", Previous::NormalRun, false, true},
        {"handlers not installed", Previous::HandlersNotInstalled, true, true},
        {"another instance still launching", Previous::LiveInstance, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own caches directory, so no case sees another case's leftovers.
        ScratchDirectory caches;
        std::unique_ptr<ProcessRun> live;
        switch (c.previous) {
            case Previous::KilledBeforeFirstLoopTurn:
                startInChildAndDieDuringLaunch(caches.path(), "aaaa");
                break;
            case Previous::NormalRun: {
                // The marker exists after start and is removed by the first main-queue drain;
                // first is destroyed at the end of this block, so its directory becomes a
                // leftover.
                ProcessRun first(caches.path(), "aaaa");
                ASSERT_TRUE(first.start());
                EXPECT_TRUE(first.controller->launchFailureMarkerPresent());
                platform::DispatchQueue::drainMain();
                EXPECT_FALSE(first.controller->launchFailureMarkerPresent());
                break;
            }
            case Previous::HandlersNotInstalled: {
                // When installation fails, start returns false and the marker survives the drain.
                ProcessRun first(caches.path(), "aaaa", false);
                EXPECT_FALSE(first.start());
                platform::DispatchQueue::drainMain();
                EXPECT_TRUE(first.controller->launchFailureMarkerPresent());
                break;
            }
            case Previous::LiveInstance:
                // Kept in live until the end of the iteration, so this instance still owns its
                // directory while the next run starts.
                live = std::make_unique<ProcessRun>(caches.path(), "aaaa");
                ASSERT_TRUE(live->start());
                break;
        }
        // The next run uses another identifier, bbbb, so aaaa names only the earlier directory.
        ProcessRun next(caches.path(), "bbbb");
        testsupport::ConsoleCapture console;
        ASSERT_TRUE(next.start());
        EXPECT_EQ(next.controller->lastLaunchFailed(), c.lastLaunchFailed);
        EXPECT_EQ(console.contains("[CrashKit:Crash] Last launch failed"), c.lastLaunchFailed);
        ASSERT_TRUE(next.submission->urgent.has_value());
        // The urgent flag handed to the submission matches the failed-launch verdict.
        EXPECT_EQ(*next.submission->urgent, c.lastLaunchFailed);
        const std::string earlier = next.controller->fileManager()->activePath() + "/aaaa";
        EXPECT_EQ(next.submission->active, c.previousIsLeftover ? std::vector<std::string>{earlier}
                                                                : std::vector<std::string>{});
        // The earlier run's directory stays until the submission has dealt with it.
        EXPECT_TRUE(platform::pathExists(earlier));
        // The leftover is now held by this run; this run's own directory is never a leftover.
        if (c.previousIsLeftover) {
            EXPECT_TRUE(platform::isDirectoryLocked(earlier));
        }
        // Runs the next run's first main-loop turn before the run is destroyed.
        platform::DispatchQueue::drainMain();
    }
}

TEST(CRKCrashReportingControllerTest, StartUpHandsTheCrashContextThisRunsDirectory) {
    ScratchDirectory caches;
    ProcessRun run(caches.path(), "cafe01");
    // The session settings set both log buffers to 1024 and cap custom keys at 8; the
    // custom-exception cap stays at 16, because these settings do not name it.
    run.delegate.settings = nlohmann::json::parse(
        R"({"session": {"log_buffer_size": 1024, "max_custom_key_value_pairs": 8}})");
    run.delegate.crashCallback = true;
    ASSERT_TRUE(run.start());
    ASSERT_EQ(run.installs.size(), 1u);
    const CRKCrashContextSetup& setup = run.installs[0];
    const std::string path = run.controller->fileManager()->activePath() + "/cafe01";
    EXPECT_EQ(setup.reportPath, path);
    EXPECT_EQ(setup.reportIdentifier, "cafe01");
    EXPECT_EQ(setup.apiKey, "key");
    EXPECT_EQ(setup.installIdentifier, "INSTALL");
    EXPECT_TRUE(setup.firstInstall);
    EXPECT_TRUE(static_cast<bool>(setup.crashCallback));
    EXPECT_EQ(setup.logBufferSize, 1024u);
    EXPECT_EQ(setup.errorLogBufferSize, 1024u);
    EXPECT_EQ(setup.maxCustomKeys, 8u);
    EXPECT_EQ(setup.maxCustomExceptions, 16u);
    // The delegate wants no signal delivered as a signal here, so no kind of exception is left to
    // the signal handlers and the mask is zero.
    EXPECT_EQ(setup.machExceptionMask, 0u);
    // Before the first loop turn, the run's directory is locked and holds its launch marker.
    EXPECT_TRUE(platform::isDirectoryLocked(path));
    EXPECT_TRUE(platform::pathExists(path + "/launchmarker"));
    // A fresh tree has no leftovers, so an empty list is handed on.
    EXPECT_TRUE(run.submission->active.empty());
    platform::DispatchQueue::drainMain();
}

// The delegate is asked about every handled signal in order; the kinds of exception of those it
// wants as signals are left to the signal handlers.
TEST(CRKCrashReportingControllerTest, SignalsTheDelegateWantsDeliveredAreLeftToTheSignalPath) {
    // Each row maps the signals the delegate wants delivered to the expected exception mask; the
    // first two rows share a mask, so adding SIGBUS to SIGSEGV changes nothing.
    const struct {
        std::set<int> signals;
        std::uint32_t mask;
    } table[] = {
        {{SIGSEGV}, 0x2u},
        {{SIGSEGV, SIGBUS}, 0x2u},
        {{SIGFPE, SIGTRAP}, 0x48u},
        {{SIGABRT, SIGILL}, 0x404u},
    };
    for (const auto& row : table) {
        ScratchDirectory caches;
        ProcessRun run(caches.path(), "cafe02");
        run.delegate.deliveredAsSignals = row.signals;
        ASSERT_TRUE(run.start());
        ASSERT_EQ(run.installs.size(), 1u);
        EXPECT_EQ(run.installs[0].machExceptionMask, row.mask);
        // The questions come in this fixed order, whatever the answers are.
        EXPECT_EQ(run.delegate.askedSignals,
                  (std::vector<int>{SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}));
        platform::DispatchQueue::drainMain();
    }
}

TEST(CRKCrashReportingControllerTest, InternalKeysFollowStartUpAndTheApplicationsState) {
    ScratchDirectory caches;
    ProcessRun run(caches.path(), "cafe02");
    ASSERT_TRUE(run.start());
    // Start-up records the foreground state first and then the start time, whose value varies, so
    // only its prefix is checked.
    ASSERT_EQ(run.recorded.size(), 2u);
    EXPECT_EQ(run.recorded[0], "com.crashkit.in-background=0");
    EXPECT_EQ(run.recorded[1].rfind("com.crashkit.kit-start-time=", 0), 0u);
    auto& center = platform::NotificationCenter::defaultCenter();
    // Resigning and then becoming active record 1 and then 0, and the drain runs the first loop
    // turn, which adds the first-run-loop time last.
    center.post("NSApplicationDidResignActiveNotification");
    center.post("NSApplicationWillBecomeActiveNotification");
    platform::DispatchQueue::drainMain();
    ASSERT_EQ(run.recorded.size(), 5u);
    EXPECT_EQ(run.recorded[2], "com.crashkit.in-background=1");
    EXPECT_EQ(run.recorded[3], "com.crashkit.in-background=0");
    EXPECT_EQ(run.recorded[4].rfind("com.crashkit.first-run-loop-time=", 0), 0u);

    // A controller whose handlers could not be installed watches nothing.
    ScratchDirectory other;
    // Start fails here, and a later notification on the default centre leaves this run's list
    // empty.
    ProcessRun failed(other.path(), "cafe03", false);
    EXPECT_FALSE(failed.start());
    center.post("NSApplicationDidResignActiveNotification");
    platform::DispatchQueue::drainMain();
    EXPECT_TRUE(failed.recorded.empty());
}

TEST(CRKCrashReportingControllerTest, DisabledReportingEmptiesTheTreeAndInstallsNothing) {
    ScratchDirectory caches;
    {
        // Started and then destroyed, which leaves the aaaa directory in the shared tree.
        ProcessRun earlier(caches.path(), "aaaa");
        ASSERT_TRUE(earlier.start());
    }
    ProcessRun run(caches.path(), "bbbb");
    run.delegate.settings = nlohmann::json::parse(R"({"features": {"collect_reports": false}})");
    testsupport::ConsoleCapture console;
    // With collect_reports false, start returns false, installs no handlers, clears the earlier
    // leftover out of the active directory and never calls the submission.
    EXPECT_FALSE(run.start());
    EXPECT_TRUE(console.contains("[CrashKit:Crash] Reporting is disabled"));
    EXPECT_TRUE(run.installs.empty());
    EXPECT_TRUE(run.controller->fileManager()->activePathContents().empty());
    EXPECT_FALSE(run.submission->urgent.has_value());
}

TEST(CRKCrashReportingControllerTest, LeftoversOfEveryDirectoryAreHandedOnAndKept) {
    ScratchDirectory caches;
    CRKFileManager files(caches.path(), std::string("com.example.orvane"));
    ASSERT_TRUE(files.prepareForNewLaunch());
    // The structure's path relative to caches, because ScratchDirectory::write takes relative
    // paths.
    const std::string rel = files.structurePath().substr(caches.path().size() + 1);
    // A run that crashed during start-up: no metadata, only its crash record.
    caches.write(rel + "/active/dead01/signal.crkrecord", "{}");
    // Together with dead01, this gives one leftover in each of the three directories: active,
    // processing and prepared.
    caches.write(rel + "/processing/dead02/metadata.crkrecord", "{}");
    caches.write(rel + "/prepared/dead03.multipartmime", "x");
    // Another running instance is processing this one.
    caches.write(rel + "/processing/held/metadata.crkrecord", "{}");
    // The lock on held stands for another instance processing it, so it is left out of the
    // processing list.
    auto held = platform::DirectoryLock::tryLock(files.processingPath() + "/held");
    ASSERT_TRUE(held);
    ProcessRun run(caches.path(), "bbbb");
    ASSERT_TRUE(run.start());
    EXPECT_EQ(run.submission->active, std::vector<std::string>{files.activePath() + "/dead01"});
    EXPECT_EQ(run.submission->processing,
              std::vector<std::string>{files.processingPath() + "/dead02"});
    EXPECT_EQ(run.submission->prepared,
              std::vector<std::string>{files.preparedPath() + "/dead03.multipartmime"});

    // The logging submission names them and deletes nothing.
    testsupport::ConsoleCapture console;
    // Called with urgent true, which shows in the logged line; the file is checked afterwards to
    // show that nothing was deleted.
    auto logging = CRKMakeLoggingReportSubmission();
    logging->processExistingReportPaths(run.submission->active, true);
    EXPECT_TRUE(console.contains("dead01 of an earlier run (no metadata) (crash) (urgent)"));
    EXPECT_TRUE(platform::pathExists(files.activePath() + "/dead01/signal.crkrecord"));
    platform::DispatchQueue::drainMain();
}

// A bundle identifier of ../.. makes start fail with a console message before anything is created
// under caches, so the listing stays empty.
TEST(CRKCrashReportingControllerTest, HostileBundleIdentifierStopsBeforeAnyDirectory) {
    ScratchDirectory caches;
    FakeDelegate delegate;
    CRKCrashReportingController::Environment env;
    env.executionIdentifier = [] { return std::string("aaaa"); };
    env.reportSubmission = std::make_shared<RecordingSubmission>();
    CRKCrashReportingController controller(
        std::make_shared<CRKFileManager>(caches.path(), std::string("../..")), &delegate, env);
    testsupport::ConsoleCapture console;
    EXPECT_FALSE(controller.startWithProfilingMark(CRKProfileMark(), std::nullopt));
    EXPECT_TRUE(console.contains(
        "[CrashKit] An application must have a valid bundle idenifier in its Info.plist"));
    EXPECT_TRUE(platform::listDirectory(caches.path()).empty());
}

}  // namespace
