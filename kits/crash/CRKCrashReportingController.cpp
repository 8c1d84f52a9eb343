/*
 * Drives crash reporting at kit start. It checks the file manager, reads the settings, prepares
 * this launch, takes over earlier runs' directories by locking them, creates this run's directory
 * and launch marker, installs the handlers, then hands earlier reports to the submission flow.
 * Each outside dependency goes through Environment, and the constructor fills every empty one with
 * a default. self_ is a shared cell holding this, and the destructor clears it. Main-queue tasks
 * holding a weak pointer to the cell therefore skip their work once the controller is gone. The
 * order in startWithProfilingMark matters: preparation before the listing, and the listing before
 * this run's directory exists.
 */
#include "kits/crash/CRKCrashReportingController.h"

#include <fmt/format.h>

#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/CRKException.h"
#include "kits/crash/CRKProfile.h"
#include "kits/crash/CRKReportSubmissionFlow.h"
#include "kits/crash/CRKSignalCheck.h"
#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/capture/CRKMachException.h"
#include "kits/crash/capture/CRKSignal.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/KitHost.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"

namespace {

// How long after set-up the handler checks and the prompt-setting check run on the main queue.
constexpr auto kHandlerCheckDelay = std::chrono::milliseconds(2000);

// The milliseconds since mark as decimal text, the form the internal key values take.
std::string millisecondsSince(std::uint64_t mark) {
    return fmt::format("{}", CRKProfileMillisecondsSince(mark));
}

}  // namespace

CRKCrashReportingController::CRKCrashReportingController(
    std::shared_ptr<CRKFileManager> fileManager, CRKCrashReportingControllerDelegate* delegate,
    Environment environment)
    : fileManager_(std::move(fileManager)),
      delegate_(delegate),
      env_(std::move(environment)),
      workQueue_(std::make_shared<platform::OperationQueue>(kWorkQueueName)),
      self_(std::make_shared<CRKCrashReportingController*>(this)) {
    // One operation at a time, so work on this queue is serial.
    workQueue_->setMaxConcurrentOperationCount(1);
    if (!env_.executionIdentifier) {
        // The default reads the shared SDK's identifier at each call rather than once.
        env_.executionIdentifier = [] { return KitHost::sharedSDK().executionIdentifier(); };
    }
    if (!env_.debug) env_.debug = [] { return HSTConsoleDebugEnabled(); };
    if (!env_.installHandlers) {
        // The crash callback itself is not passed on. Only whether setup has one decides whether
        // this controller becomes the context's crash delegate.
        env_.installHandlers = [this](const CRKCrashContextSetup& setup) {
            // The record points into setup, which outlives the call; the context copies what
            // it keeps.
            CRKContextInitData data{};
            data.apiKey = setup.apiKey.c_str();
            data.firstInstall = setup.firstInstall;
            data.crashDelegate = setup.crashCallback ? this : nullptr;
            data.reportPath = setup.reportPath.c_str();
            data.reportIdentifier = setup.reportIdentifier.c_str();
            data.installIdentifier = setup.installIdentifier.c_str();
            // An absent beta token is passed as null.
            data.betaToken = setup.betaToken ? setup.betaToken->c_str() : nullptr;
            data.machExceptionMask = setup.machExceptionMask;
            data.errorReportingEnabled = setup.errorReportingEnabled;
            data.customExceptionsEnabled = setup.customExceptionsEnabled;
            data.maxCustomExceptions = setup.maxCustomExceptions;
            data.errorLogBufferSize = setup.errorLogBufferSize;
            data.logBufferSize = setup.logBufferSize;
            data.maxCustomKeys = setup.maxCustomKeys;
            return CRKContextInitialize(&data);
        };
    }
    if (!env_.recordInternalKeyValue) {
        env_.recordInternalKeyValue = [](const std::string& key, const std::string& value) {
            CRKUserLoggingRecordInternalKeyValue(key.c_str(), value.c_str());
        };
    }
    if (!env_.mainQueue) env_.mainQueue = platform::DispatchQueue::main();
    if (!env_.reportSubmission) {
        // The default flow shares this controller's work queue and file manager. It reaches
        // settings, the API key and the delegate through this controller at each call.
        CRKReportSubmissionFlow::Environment flow;
        flow.workQueue = workQueue_;
        flow.fileManager = fileManager_;
        flow.settings = [this] { return settings(); };
        flow.APIKey = [this] { return delegate_->APIKeyForCrashReportingController(); };
        flow.mustInformDelegate = [this] {
            return delegate_->reportingControllerMustInformDelegateOfReports();
        };
        flow.reportDetected = [this](const std::shared_ptr<CRKInternalReport>& report) {
            delegate_->reportingControllerInternalDidDetectReportForLastExecution(report);
        };
        flow.informDelegate = [this](const std::shared_ptr<CRKInternalReport>& report,
                                     std::function<void(bool)> completion) {
            delegate_->reportingControllerDidDetectReportForLastExecution(report,
                                                                          std::move(completion));
        };
        // mainQueue and debug are copied from env_, so they must have been defaulted before this
        // point, as they are above.
        flow.mainQueue = env_.mainQueue;
        flow.debug = env_.debug;
        env_.reportSubmission = CRKReportSubmissionFlow::make(std::move(flow));
    }
    if (!env_.notificationCenter) {
        env_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
}

// The self cell is cleared first so that queued main-queue tasks do nothing. Dropping the
// observers stops the background-state records. The destructor then waits up to five seconds for
// the work queue.
CRKCrashReportingController::~CRKCrashReportingController() {
    *self_ = nullptr;
    observers_.clear();
    workQueue_->waitUntilAllOperationsAreFinished(std::chrono::seconds(5));
}

bool CRKCrashReportingController::debug() const {
    return env_.debug();
}

const CRKSettings& CRKCrashReportingController::settings() {
    // Read once: settings downloaded later in this run apply from the next launch.
    if (!settings_) settings_.emplace(delegate_->settingsForCrashReportingController());
    return *settings_;
}

bool CRKCrashReportingController::checkPreconditions() {
    // The file manager has a root only when the bundle identifier passed its check.
    if (fileManager_->isUsable()) return true;
    HSTConsoleLog("[CrashKit] An application must have a valid bundle idenifier in its Info.plist");
    return false;
}

bool CRKCrashReportingController::prepareForNewLaunch() {
    // Before this run's directories exist, so the clean-up can never reach them.
    fileManager_->removeLegacyDirectories();
    return fileManager_->prepareForNewLaunch();
}

bool CRKCrashReportingController::takeOverEarlierRunsAndCheckLaunchMarker() {
    bool failed = false;
    // Non-directories are skipped, and a directory whose lock another process holds is left alone.
    // Each directory taken over keeps its lock in earlierReportLocks_ for the controller's
    // lifetime. The answer is true when any of them still holds a launch marker.
    for (const std::string& path : fileManager_->activePathContents()) {
        if (platform::pathStatus(path).kind != platform::PathKind::Directory) continue;
        std::shared_ptr<platform::DirectoryLock> lock = platform::DirectoryLock::tryLock(path);
        if (!lock) {
            HSTConsoleDebugLog("[CrashKit:Crash] Leaving " + path + " to the process running it");
            continue;
        }
        if (platform::pathExists(path + "/" + CRKFileManager::kLaunchMarkerName)) failed = true;
        earlierReportPaths_.push_back(path);
        earlierReportLocks_.push_back(std::move(lock));
    }
    if (failed && debug()) {
        HSTConsoleLog(
            "[CrashKit:Crash] Last launch failed: this may indicate a crash shortly after app "
            "launch.");
    }
    return failed;
}

std::optional<CRKRunDirectory> CRKCrashReportingController::setupCurrentReport() {
    // Without a new directory there is no current report and so no marker.
    auto report = fileManager_->setupNewPathForExecutionIdentifier(env_.executionIdentifier());
    if (!report) return std::nullopt;
    currentReport_ = report;
    // The marker's result is ignored here; a failure is logged inside.
    createLaunchFailureMarker();
    return report;
}

std::string CRKCrashReportingController::launchFailureMarkerPath() const {
    // Without a current report the path is empty: creating the marker fails, presence answers
    // false and removal does nothing.
    if (!currentReport_) return {};
    return currentReport_->path + "/" + CRKFileManager::kLaunchMarkerName;
}

bool CRKCrashReportingController::createLaunchFailureMarker() {
    const std::string path = launchFailureMarkerPath();
    std::string error;
    // Cached, not flushed to the disk: the marker tells the next launch that this one ended before
    // it finished, which a crash or a kill shows as well from the system's cache (only a power
    // cut loses it), and it is made on the thread that starts the kit (the window's), which never
    // waits for a slow disk's sync.
    if (!path.empty() &&
        platform::writeFileAtomically(path, "", 0600, &error, platform::Durability::Cached))
        return true;
    HSTConsoleLog("[CrashKit:Crash] Unable to create the launch marker: " + error);
    return false;
}

bool CRKCrashReportingController::launchFailureMarkerPresent() const {
    const std::string path = launchFailureMarkerPath();
    return !path.empty() && platform::pathExists(path);
}

void CRKCrashReportingController::removeLaunchFailureMarker() {
    const std::string path = launchFailureMarkerPath();
    if (!path.empty()) fileManager_->removeItemAtPath(path);
}

bool CRKCrashReportingController::startWithProfilingMark(
    std::uint64_t mark, const std::optional<std::string>& betaToken) {
    // started_ is set before any check, so a second call answers false even when the first stopped
    // early.
    if (started_) return false;
    started_ = true;
    if (!checkPreconditions()) return false;
    if (!settings().crashReportingEnabled()) {
        HSTConsoleLog("[CrashKit:Crash] Reporting is disabled");
        // With reporting disabled, everything under all paths is removed and nothing is installed.
        fileManager_->removeContentsOfAllPaths();
        return false;
    }
    if (!prepareForNewLaunch()) return false;
    // The earlier runs are listed before this run's directory exists, so it is never among them.
    lastLaunchFailed_ = takeOverEarlierRunsAndCheckLaunchMarker();

    auto report = setupCurrentReport();
    if (!report) HSTConsoleLog("[CrashKit:Crash] Unable to setup a new report");
    // startCrashReporter answers false for a null report, so no handlers are installed without a
    // directory.
    bool installed = startCrashReporter(delegate_->APIKeyForCrashReportingController(), betaToken,
                                        mark, report ? &*report : nullptr);
    if (report && !installed) HSTConsoleLog("[CrashKit:Crash] Unable to start crash reporter");

    // Earlier reports are handed on even when this run's set-up failed.
    env_.reportSubmission->processExistingReportPaths(earlierReportPaths_, lastLaunchFailed_);
    handleContentsInOtherReportingDirectories();
    if (installed) {
        env_.recordInternalKeyValue("com.crashkit.kit-start-time", millisecondsSince(mark));
    }
    // True only when this run has both a directory and installed handlers.
    return report && installed;
}

bool CRKCrashReportingController::startCrashReporter(const std::optional<std::string>& APIKey,
                                                     const std::optional<std::string>& betaToken,
                                                     std::uint64_t mark,
                                                     const CRKRunDirectory* report) {
    if (!report) return false;
    const CRKSettings& s = settings();
    CRKCrashContextSetup setup;
    // An absent API key becomes an empty string.
    setup.apiKey = APIKey.value_or(std::string());
    setup.firstInstall = delegate_->isFirstInstallForCrashReportingController();
    if (delegate_->shouldInstallCrashCallback()) {
        CRKCrashReportingControllerDelegate* delegate = delegate_;
        // The callback captures the delegate pointer, not the controller.
        setup.crashCallback = [delegate] { delegate->detectedCrash(); };
    }
    setup.reportPath = report->path;
    setup.reportIdentifier = env_.executionIdentifier();
    setup.installIdentifier = delegate_->installIDForCrashReportingController();
    setup.betaToken = betaToken;
    setup.errorReportingEnabled = s.errorReportingEnabled();
    setup.customExceptionsEnabled = s.customExceptionsEnabled();
    setup.maxCustomExceptions = s.maxCustomExceptions();
    setup.errorLogBufferSize = s.errorLogBufferSize();
    setup.logBufferSize = s.logBufferSize();
    setup.maxCustomKeys = s.maxCustomKeys();
    setup.machExceptionMask = machExceptionMask();
    // When installation fails, no notifications are observed and no delayed main-queue tasks are
    // queued.
    if (!env_.installHandlers(setup)) return false;
    setupStateNotifications();
    crashReportingSetupCompleted(mark);
    return true;
}

std::uint32_t CRKCrashReportingController::machExceptionMask() {
    // The OR of the Mach exception masks of each handled signal whose delivery the delegate asks
    // to ensure. It is 0 when the delegate asks for none.
    std::uint32_t mask = 0;
    CRKSignalEnumerateHandledSignals([&](std::size_t, int signal) {
        if (delegate_->reportingControllerEnsureDeliveryOfUnixSignal(signal)) {
            mask |= CRKMachExceptionMaskForSignal(signal);
        }
    });
    return mask;
}

void CRKCrashReportingController::crashReportingSetupCompleted(std::uint64_t mark) {
    // Both tasks hold only a weak reference to the self cell, so neither keeps the controller
    // alive.
    std::weak_ptr<CRKCrashReportingController*> weak = self_;
    // By then a library that takes over a fatal signal or the terminate handler at its own
    // start-up has done so; the user hears about it on the console.
    env_.mainQueue->after(kHandlerCheckDelay, [weak] {
        CRKExceptionCheckHandlers();
        CRKSignalCheckHandlers();
        // The handler checks always run; the prompt-setting check runs only while the controller
        // still exists.
        if (auto self = weak.lock(); self && *self) (*self)->checkForUserPromptSetting();
    });
    // The first main-loop turn: the launch has survived.
    env_.mainQueue->async([weak, mark] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->removeLaunchFailureMarker();
        (*self)->env_.recordInternalKeyValue("com.crashkit.first-run-loop-time",
                                             millisecondsSince(mark));
    });
}

void CRKCrashReportingController::setupStateNotifications() {
    // "0" is recorded at once so the key exists before any notification arrives. The observers
    // capture a copy of the recorder, not this. Their tokens stay in observers_, which the
    // destructor clears.
    env_.recordInternalKeyValue(kInBackgroundKey, "0");
    auto record = env_.recordInternalKeyValue;
    observers_.push_back(env_.notificationCenter->observe(
        "NSApplicationWillBecomeActiveNotification", nullptr,
        [record](const platform::Notification&) { record(kInBackgroundKey, "0"); }));
    observers_.push_back(env_.notificationCenter->observe(
        "NSApplicationDidResignActiveNotification", nullptr,
        [record](const platform::Notification&) { record(kInBackgroundKey, "1"); }));
}

void CRKCrashReportingController::deliverCrashDelegateCallback() noexcept {
    // Nothing happens when there is no delegate.
    if (delegate_) delegate_->detectedCrash();
}

void CRKCrashReportingController::checkForUserPromptSetting() {
    // The warning appears only when the settings enable the prompt and the delegate does not take
    // the reports itself.
    if (settings().userPromptEnabled() &&
        !delegate_->reportingControllerMustInformDelegateOfReports()) {
        HSTConsoleLog(
            "[CrashKit:Crash] WARNING: the user prompt feature is enabled. As of CrashKit 3.0.0, "
            "implementing a user prompt is the application's responsibility. See CrashKit's notes "
            "about -crashKitDidDetectReportForLastExecution:completionHandler:");
    }
}

void CRKCrashReportingController::handleContentsInOtherReportingDirectories() {
    // Another running instance may be working on some of these: what it holds is its own.
    const auto unheld = [](std::vector<std::string> paths) {
        std::erase_if(paths,
                      [](const std::string& path) { return platform::isDirectoryLocked(path); });
        return paths;
    };
    // Processing directories are handed over before prepared ones, each without the ones another
    // instance holds locked.
    env_.reportSubmission->handleExistingFilesInProcessing(
        unheld(fileManager_->processingPathContents()));
    env_.reportSubmission->handleExistingFilesInPrepared(
        unheld(fileManager_->preparedPathContents()));
}
