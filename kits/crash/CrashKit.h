#pragma once
// The crash kit's public class and its one object per process. The kit host starts it through
// its kit class ("CrashKit"): the start makes the report directories, the beta controller (for
// builds that may look for beta builds) and the crash reporting controller, which installs the
// crash-time handlers and deals with what earlier runs left, and then starts the analytics kit.
// The same object answers the controllers' questions (API key, installation identifier,
// settings) from the kit host, relays reports of earlier runs to the application's delegate and
// records the script errors of the web views it is asked to monitor.
//
// The application hands over its hooks (main thread, prompt, URL opening, lifecycle) once,
// before the kits start, with setHostApplication(); the kit itself never uses Qt.
//
// Thread: start() and sharedInstance() from any thread (each runs once, later callers wait);
// the start runs on the calling thread, normally the main thread during launch. The delegate may
// be set at any time.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/CRKBetaController.h"
#include "kits/crash/CRKCrashReportingController.h"
#include "kits/crash/CRKWebViewErrorHooks.h"
#include "kits/crash/CrashKitHostApplication.h"
#include "kits/crash/report/CRKStackFrame.h"
#include "kits/crash/upload/CRKKitVersion.h"
#include "kits/host/HSTError.h"
#include "kits/host/HSTKit.h"

class CRKInternalReport;
class CRKReport;

// The application's delegate. Every member is optional: an empty one is "not implemented".
struct CrashKitDelegate {
    // A report of an earlier run is about to be sent: call the completion (once, on any thread)
    // with whether to send it. A report declined is removed unsent.
    std::function<void(std::shared_ptr<CRKReport> report,
                       std::function<void(bool submit)> completion)>
        crashKitDidDetectReportForLastExecution;
    // Older forms of the same event.
    std::function<void(std::shared_ptr<CRKReport> report)> didDetectCrashDuringPreviousExecution;
    std::function<void()> crashKitDidDetectCrashDuringPreviousExecution;
    std::function<bool()> crashKitCanUseBackgroundSessions;
    // Called from the crash handler while the process dies.
    std::function<void()> crashKitDidDetectCrash;
    std::function<bool(int signal)> ensureDeliveryOfUnixSignal;
    // How the delegate is named in log lines.
    std::string description = "CrashKitDelegate";
};

class CrashKit final : public CRKCrashReportingControllerDelegate,
                       public CRKBetaControllerDelegate {
public:
    static constexpr const char* kBundleIdentifier = CRKKitBundleIdentifier;
    static constexpr const char* kDisplayVersion = CRKKitDisplayVersion;
    static constexpr const char* kBuildVersion = CRKKitBuildVersion;

    // What the kit reads of the kit host and starts besides itself; every empty member takes the
    // process's own (the shared KitHost, the caches directory, the main queue).
    struct Dependencies {
        std::function<std::optional<std::string>()> APIKey;
        std::function<std::string()> hostInstallID;
        std::function<bool()> isFirstInstall;
        std::function<std::optional<nlohmann::json>()> settings;
        std::function<bool()> debug;
        std::function<void(bool)> setDebug;
        // The legacy defaults file that may hold an older installation identifier.
        std::function<std::string()> legacyDefaultsPath;
        std::function<std::shared_ptr<CRKFileManager>()> makeFileManager;
        CRKCrashReportingController::Environment controllerEnvironment;
        // Starts the analytics kit with the beta token.
        std::function<void(const std::optional<std::string>& betaToken)> startInsights;
        // Tells the analytics kit that an earlier run crashed, and when (on the main queue).
        std::function<void(std::chrono::system_clock::time_point crashDate)>
            logPreviousSessionCrashedOnDate;
        // The legacy start's two steps on the kit host: its API key, then its start with this
        // kit's object.
        std::function<void(const std::string& key)> setHostAPIKey;
        std::function<void(const HSTKitObject& kit)> startHostWith;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Whether the build may look for beta builds; default CRKBetaController::isBetaSupported.
        std::function<bool()> isBetaSupported;
        CRKBetaController::Environment betaEnvironment;
    };

    // The one object of the process, made on first use.
    static CrashKit& sharedInstance();
    // A kit of its own, for tests; the application uses sharedInstance().
    explicit CrashKit(Dependencies dependencies);
    ~CrashKit() override;
    CrashKit(const CrashKit&) = delete;
    CrashKit& operator=(const CrashKit&) = delete;

    // The class object handed to KitHost::with() (registered under the name "CrashKit").
    static const HSTKitClass& kitClass();
    // The application's hooks; the kits' main queue is drained through them from now on.
    static void setHostApplication(CrashKitHostApplication* application);
    // A build signed for distribution that is not an extension may look for beta builds.
    static bool isBetaSupported() { return CRKBetaController::isBetaSupported(); }

    // Runs the start sequence once; later calls do nothing.
    void start();

    // The older way in, for applications that start the kit themselves: sets the delegate when
    // one is given, gives the kit host the key and starts the kit host with this kit's object
    // (whose start then runs once, as above). The delayed forms log that they are deprecated and
    // ignore the delay. The static forms act on the shared object and answer it.
    CrashKit& startWithAPIKey(const std::string& key,
                              std::shared_ptr<CrashKitDelegate> delegate = nullptr);
    CrashKit& startWithAPIKeyAfterDelay(const std::string& key, double delay);
    CrashKit& startWithAPIKeyAfterDelay(const std::string& key,
                                        std::shared_ptr<CrashKitDelegate> delegate, double delay);
    static CrashKit& startSharedWithAPIKey(const std::string& key,
                                           std::shared_ptr<CrashKitDelegate> delegate = nullptr);
    bool isCrashKitStarted() const;
    std::string bundleIdentifier() const { return kBundleIdentifier; }
    std::string version() const { return kDisplayVersion; }

    std::optional<std::string> APIKey() const;
    // The identifier an older install kept in the legacy defaults file, else the host's.
    std::string installID() const;
    bool isFirstInstall() const;
    // Turns the host's debug flag on whatever the argument (as the kit always has).
    void setDebugMode(bool debugMode);
    bool debugMode() const;
    void setDelegate(std::shared_ptr<CrashKitDelegate> delegate);
    std::shared_ptr<CrashKitDelegate> delegate() const;
    void warnDelegateAboutMethods();
    CRKCrashReportingController* crashReportingController() const { return controller_.get(); }
    // Made by the start only when beta builds are supported.
    std::shared_ptr<CRKBetaController> betaController() const;

    // Stops the process at once with an invalid-instruction trap.
    [[noreturn]] static void crash();
    // Throws the kit's test exception (CrashKitTestException) and leaves it uncaught.
    [[noreturn]] static void throwException();

    // --- What crash reports carry besides the crash (user logging). Nothing is recorded before
    // the kit has started; the stores apply their own limits. An empty value removes a key.
    void setUserIdentifier(const std::optional<std::string>& identifier);
    void setUserName(const std::optional<std::string>& name);
    void setUserEmail(const std::optional<std::string>& email);
    void setDevelopmentPlatformName(const std::optional<std::string>& name);
    void setDevelopmentPlatformVersion(const std::optional<std::string>& version);
    // Write-only: log that and answer nothing.
    std::optional<std::string> developmentPlatformName() const;
    std::optional<std::string> developmentPlatformVersion() const;
    void setObjectValue(const std::optional<std::string>& value, const std::string& key);
    void setIntValue(int value, const std::string& key);
    void setBoolValue(bool value, const std::string& key);
    void setFloatValue(float value, const std::string& key);
    void recordError(const HSTError& error);
    void recordError(const HSTError& error,
                     const std::optional<std::map<std::string, std::string>>& additionalUserInfo);
    void recordCustomExceptionName(const std::string& name, const std::string& reason,
                                   const std::vector<CRKStackFrame>& frames);

    // --- Script errors of the application's web views: registers the kit as the configuration's
    // "crashkit" script-message handler and adds the page script that posts to it; a
    // configuration that takes no script is logged.
    void monitorErrorsForWebViewConfiguration(CRKWebViewConfiguration& configuration);
    // Records a posted script error as a JavaScript exception; a message it cannot take is
    // logged.
    void userContentControllerDidReceiveScriptMessage(const CRKScriptMessage& message);

    // --- Reports of earlier runs, as the report submission hands them over (on the thread that
    // runs the start), once each. The delegate is asked whether to send the report and its
    // completion goes back to the submission unchanged, so its answer decides; a delegate that
    // does not ask has it sent. The older callbacks follow on the main queue.
    void reportingControllerDidDetectReportForLastExecution(
        const std::shared_ptr<CRKInternalReport>& report,
        std::function<void(bool submit)> completion) override;
    // Before the delegate is asked: a crash becomes the analytics kit's crash event (on the main
    // queue), dated when the report was made.
    void reportingControllerInternalDidDetectReportForLastExecution(
        const std::shared_ptr<CRKInternalReport>& report) override;

    // --- CRKBetaControllerDelegate
    std::optional<std::string> APIKeyForBetaController() override { return APIKey(); }
    CRKSettings settingsForBetaController() override;

    // --- CRKCrashReportingControllerDelegate
    bool shouldInstallCrashCallback() override;
    void detectedCrash() override;
    bool reportingControllerMustInformDelegateOfReports() override;
    std::optional<std::string> APIKeyForCrashReportingController() override { return APIKey(); }
    std::string installIDForCrashReportingController() override { return installID(); }
    bool isFirstInstallForCrashReportingController() override { return isFirstInstall(); }
    CRKSettings settingsForCrashReportingController() override;
    bool reportingControllerCanUseBackgroundSessions();
    bool reportingControllerEnsureDeliveryOfUnixSignal(int signal) override;

private:
    Dependencies deps_;
    std::once_flag started_;
    mutable std::mutex mutex_;  // guards delegate_ and controller_ while they are replaced
    std::shared_ptr<CrashKitDelegate> delegate_;
    std::shared_ptr<CRKFileManager> fileManager_;
    std::unique_ptr<CRKCrashReportingController> controller_;
    std::shared_ptr<CRKBetaController> betaController_;  // guarded by mutex_
    // Main-queue work refers back through this, so it does nothing once the kit is gone.
    std::shared_ptr<CrashKit*> self_;
};
