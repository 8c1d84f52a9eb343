#pragma once
// Crash reporting for one process. Start-up checks that reporting may run, lays out the report
// tree, makes and locks this run's report directory, detects whether an earlier launch died
// before its first main-loop turn (the launch marker), installs the crash-time handlers through
// the crash context, and hands what earlier runs left to the report submission.
//
// The launch marker is per run: "launchmarker" inside the run's own directory, created before
// the handlers are installed and removed on the first main-loop turn after they were. A run
// directory of a dead process that still holds one means that launch failed. Directories that
// a live instance holds (flock) are neither counted nor taken, so a second instance started
// while the first is still launching reports no false failure.
//
// Ownership: the controller holds the lock on its run directory and on every leftover it took
// over, for as long as it lives (the kit keeps it for the process). The delegate is not owned
// and must outlive the controller.
// Thread: start-up on the caller's thread (the main thread at launch); the marker removal and the
// deferred checks run on the main queue; later report-file work goes to the work queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/CRKSettings.h"
#include "kits/crash/capture/CRKContextInitData.h"
#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/upload/CRKReportSubmission.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/OperationQueue.h"

// What the crash kit answers the controller (CrashKit is the one in the application).
class CRKCrashReportingControllerDelegate {
public:
    virtual ~CRKCrashReportingControllerDelegate() = default;
    virtual bool shouldInstallCrashCallback() = 0;
    // Whether signal must reach the signal handlers as a signal: the exception server then
    // leaves the kind of exception it corresponds to alone.
    virtual bool reportingControllerEnsureDeliveryOfUnixSignal(int) { return false; }
    virtual void detectedCrash() = 0;
    virtual bool reportingControllerMustInformDelegateOfReports() = 0;
    virtual std::optional<std::string> APIKeyForCrashReportingController() = 0;
    virtual std::string installIDForCrashReportingController() = 0;
    virtual bool isFirstInstallForCrashReportingController() = 0;
    virtual CRKSettings settingsForCrashReportingController() = 0;
    // A report of an earlier run that needs sending was found (on the start-up thread), before
    // anyone is asked about it, urgent or not.
    virtual void reportingControllerInternalDidDetectReportForLastExecution(
        const std::shared_ptr<CRKInternalReport>& report) {
        (void)report;
    }
    // A report of an earlier run is about to be sent: the completion says whether to send it.
    // Asked only when reportingControllerMustInformDelegateOfReports() holds.
    virtual void reportingControllerDidDetectReportForLastExecution(
        const std::shared_ptr<CRKInternalReport>& report, std::function<void(bool)> completion) {
        (void)report;
        completion(true);
    }
};

// Everything the crash-time machinery is given at start-up, owned here; the crash context keeps
// copies of what it needs later.
struct CRKCrashContextSetup {
    std::string apiKey;
    bool firstInstall = false;
    // Called from the crash handler while the process dies; empty when nobody asked for it.
    std::function<void()> crashCallback;
    std::string reportPath;
    std::string reportIdentifier;
    std::string installIdentifier;
    std::optional<std::string> betaToken;
    // The exception kinds the exception server leaves to the signal path.
    std::uint32_t machExceptionMask = 0;
    bool errorReportingEnabled = true;
    bool customExceptionsEnabled = true;
    std::uint32_t maxCustomExceptions = 0;
    std::uint32_t errorLogBufferSize = 0;
    std::uint32_t logBufferSize = 0;
    std::uint32_t maxCustomKeys = 0;
};

class CRKCrashReportingController final : public CRKCrashDelegate {
public:
    static constexpr const char* kWorkQueueName = "com.kitvendor.crashkit.mac.work-queue";
    static constexpr const char* kInBackgroundKey = "com.crashkit.in-background";

    // The seams of start-up; every empty member takes the process's own.
    struct Environment {
        // The kit host's execution identifier of this run.
        std::function<std::string()> executionIdentifier;
        // The kit host's debug flag, read at the moment of logging.
        std::function<bool()> debug;
        // Installs the crash-time handlers; false when the crash context could not be set up.
        // Default: CRKContextInitialize, with this controller as the crash delegate when the
        // setup asks for a crash callback.
        std::function<bool(const CRKCrashContextSetup&)> installHandlers;
        // Records an internal key for the reports. Default: user logging's internal key store.
        std::function<void(const std::string& key, const std::string& value)>
            recordInternalKeyValue;
        std::shared_ptr<CRKReportSubmission> reportSubmission;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    CRKCrashReportingController(std::shared_ptr<CRKFileManager> fileManager,
                                CRKCrashReportingControllerDelegate* delegate,
                                Environment environment);
    ~CRKCrashReportingController() override;
    CRKCrashReportingController(const CRKCrashReportingController&) = delete;
    CRKCrashReportingController& operator=(const CRKCrashReportingController&) = delete;

    // The start-up; true when this run's report directory exists and the handlers were
    // installed. Runs once; the mark (CRKProfileMark) is when the kit's start began.
    bool startWithProfilingMark(std::uint64_t mark, const std::optional<std::string>& betaToken);

    bool checkPreconditions();
    // The exception kinds of the handled signals whose delivery as signals the delegate
    // demands: the exception server leaves them to the signal handlers.
    std::uint32_t machExceptionMask();
    // The legacy clean-up, then the report directories.
    bool prepareForNewLaunch();
    // Takes over the earlier runs' directories in active that no live process holds, and says
    // whether one of them still has its launch marker (that launch failed).
    bool takeOverEarlierRunsAndCheckLaunchMarker();
    // This run's directory, locked, with its launch marker.
    std::optional<CRKRunDirectory> setupCurrentReport();
    bool startCrashReporter(const std::optional<std::string>& APIKey,
                            const std::optional<std::string>& betaToken, std::uint64_t mark,
                            const CRKRunDirectory* report);
    void checkForUserPromptSetting();
    // Called by the crash handler while the process dies: tells the kit's delegate.
    void deliverCrashDelegateCallback() noexcept override;

    // --- launch marker of this run
    std::string launchFailureMarkerPath() const;
    bool createLaunchFailureMarker();
    bool launchFailureMarkerPresent() const;
    void removeLaunchFailureMarker();

    const CRKSettings& settings();
    const std::shared_ptr<platform::OperationQueue>& operationQueue() const { return workQueue_; }
    const std::shared_ptr<CRKFileManager>& fileManager() const { return fileManager_; }
    // The earlier runs' directories taken over at start-up.
    const std::vector<std::string>& earlierReportPaths() const { return earlierReportPaths_; }
    const std::optional<CRKRunDirectory>& currentReport() const { return currentReport_; }
    bool lastLaunchFailed() const { return lastLaunchFailed_; }

private:
    void crashReportingSetupCompleted(std::uint64_t mark);
    void setupStateNotifications();
    void handleContentsInOtherReportingDirectories();
    bool debug() const;

    std::shared_ptr<CRKFileManager> fileManager_;
    CRKCrashReportingControllerDelegate* delegate_;
    Environment env_;
    std::shared_ptr<platform::OperationQueue> workQueue_;
    std::optional<CRKSettings> settings_;
    std::optional<CRKRunDirectory> currentReport_;
    std::vector<std::string> earlierReportPaths_;
    std::vector<std::shared_ptr<platform::DirectoryLock>> earlierReportLocks_;
    bool lastLaunchFailed_ = false;
    bool started_ = false;
    std::vector<platform::NotificationCenter::Registration> observers_;
    // Main-queue work refers back through this, so it does nothing once the controller is gone.
    std::shared_ptr<CRKCrashReportingController*> self_;
};
