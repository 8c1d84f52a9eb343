/*
 * Implements the kit's public object: starting through the kit host, recording user keys, custom
 * exceptions and errors, and answering the crash reporting and beta controllers about the
 * application's delegate. Every outside service comes through Dependencies, and fillDefaults
 * points each one left empty at the kit host, the analytics kit or the main queue. start runs its
 * body once: it creates the file manager, the beta controller when beta is supported and the
 * reporting controller, then starts analytics with the beta token. mutex_ guards the delegate and
 * both controllers. self_ holds a pointer the destructor nulls, so work queued through a weak copy
 * does nothing once the object is gone.
 */
#include "kits/crash/CrashKit.h"

#include <fmt/format.h>

#include "kits/analytics/Insights.h"
#include "kits/crash/CRKApplication.h"
#include "kits/crash/CRKException.h"
#include "kits/crash/CRKProfile.h"
#include "kits/crash/CRKReport.h"
#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTHostFacts.h"
#include "kits/host/HSTKitRegistry.h"
#include "kits/host/KitHost.h"
#include "platform/os/Files.h"
#include "platform/os/PropertyList.h"
#include "platform/os/RegularFile.h"
#include "platform/os/UserDirectories.h"

namespace {

// An earlier install's defaults hold a few keys.
constexpr std::uint64_t kMaximumLegacyDefaultsSize = 4u * 1024u * 1024u;

// The host reaches the kit only through these callbacks. initializeIfNeeded starts the shared
// instance, and because start's body is guarded by call_once, a host that initialises the kit
// again causes no second start.
HSTKitClass makeCrashKitClass() {
    HSTKitClass kit;
    kit.name = "CrashKit";
    kit.bundleIdentifier = [] { return std::string(CrashKit::kBundleIdentifier); };
    kit.kitDisplayVersion = [] { return std::string(CrashKit::kDisplayVersion); };
    kit.kitBuildVersion = [] { return std::string(CrashKit::kBuildVersion); };
    kit.initializeIfNeeded = [] { CrashKit::sharedInstance().start(); };
    return kit;
}

// Fills only the members the caller left empty, so a caller can replace any single service. The
// last assignments must come after the others: the beta and controller environments copy
// isBetaSupported, mainQueue and debug only once those have their defaults, so both environments
// share the same callables.
void fillDefaults(CrashKit::Dependencies& deps) {
    if (!deps.APIKey) deps.APIKey = [] { return KitHost::sharedSDK().APIKey(); };
    if (!deps.hostInstallID) deps.hostInstallID = [] { return KitHost::sharedSDK().installID(); };
    if (!deps.isFirstInstall) {
        deps.isFirstInstall = [] { return KitHost::sharedSDK().isFirstInstall(); };
    }
    if (!deps.settings) deps.settings = [] { return KitHost::sharedSDK().settings(); };
    if (!deps.debug) deps.debug = [] { return KitHost::sharedSDK().debug(); };
    if (!deps.setDebug) deps.setDebug = [](bool on) { KitHost::sharedSDK().setDebug(on); };
    if (!deps.legacyDefaultsPath) {
        // An earlier install's defaults file under the user's application support directory;
        // installID reads it.
        deps.legacyDefaultsPath = [] {
            return platform::userApplicationSupportDirectory() +
                   "/com.crashkit/CRKUserDefaults.plist";
        };
    }
    if (!deps.makeFileManager) {
        deps.makeFileManager = [] { return std::make_shared<CRKFileManager>(); };
    }
    if (!deps.startInsights) {
        deps.startInsights = [](const std::optional<std::string>& betaToken) {
            Insights::startWithBetaToken(betaToken);
        };
    }
    if (!deps.logPreviousSessionCrashedOnDate) {
        deps.logPreviousSessionCrashedOnDate = [](std::chrono::system_clock::time_point date) {
            Insights::logPreviousSessionCrashedOnDate(date);
        };
    }
    if (!deps.setHostAPIKey) {
        deps.setHostAPIKey = [](const std::string& key) { KitHost::sharedSDK().setAPIKey(key); };
    }
    if (!deps.startHostWith) {
        deps.startHostWith = [](const HSTKitObject& kit) { KitHost::with({&kit}); };
    }
    if (!deps.mainQueue) deps.mainQueue = platform::DispatchQueue::main();
    if (!deps.isBetaSupported) {
        deps.isBetaSupported = [] { return CRKBetaController::isBetaSupported(); };
    }
    if (!deps.betaEnvironment.isBetaSupported) {
        deps.betaEnvironment.isBetaSupported = deps.isBetaSupported;
    }
    if (!deps.betaEnvironment.mainQueue) deps.betaEnvironment.mainQueue = deps.mainQueue;
    if (!deps.controllerEnvironment.debug) deps.controllerEnvironment.debug = deps.debug;
    if (!deps.controllerEnvironment.mainQueue) {
        deps.controllerEnvironment.mainQueue = deps.mainQueue;
    }
}

// What the kit host is handed by the legacy start: the kit's object, whose class is the kit's.
class CrashKitObject final : public HSTKitObject {
public:
    // Returns the registered static class, so the host gets the same class object that kitClass
    // registered.
    const HSTKitClass& kitClass() const override { return CrashKit::kitClass(); }
};

}  // namespace

// The delegate is set before the host starts the kit, so start and the warnings it queues see it;
// a null delegate keeps the current one. The kit object is a function-local static, so the
// reference handed to the host stays valid for the whole process.
CrashKit& CrashKit::startWithAPIKey(const std::string& key,
                                    std::shared_ptr<CrashKitDelegate> delegate) {
    if (delegate) setDelegate(std::move(delegate));
    deps_.setHostAPIKey(key);
    static const CrashKitObject object;
    deps_.startHostWith(object);
    return *this;
}

// The deprecated forms log a warning and then start at once; the delay plays no part.
CrashKit& CrashKit::startWithAPIKeyAfterDelay(const std::string& key, double) {
    HSTConsoleLog("[CrashKit] Warning, startWithAPIKey:afterDelay: is deprecated.");
    return startWithAPIKey(key);
}

CrashKit& CrashKit::startWithAPIKeyAfterDelay(const std::string& key,
                                              std::shared_ptr<CrashKitDelegate> delegate, double) {
    HSTConsoleLog("[CrashKit] Warning, startWithAPIKey:delegate:afterDelay: is deprecated.");
    return startWithAPIKey(key, std::move(delegate));
}

CrashKit& CrashKit::startSharedWithAPIKey(const std::string& key,
                                          std::shared_ptr<CrashKitDelegate> delegate) {
    return sharedInstance().startWithAPIKey(key, std::move(delegate));
}

// deps_ is filled after the move, so the defaults land in the member, not the moved-from argument.
// self_ exists from construction, so weak copies can be taken by any later call.
CrashKit::CrashKit(Dependencies dependencies)
    : deps_(std::move(dependencies)), self_(std::make_shared<CrashKit*>(this)) {
    fillDefaults(deps_);
}

// Nulling the shared pointee rather than only dropping self_ matters for closures that already
// locked a weak copy: they see null and skip the call.
CrashKit::~CrashKit() {
    *self_ = nullptr;
}

CrashKit& CrashKit::sharedInstance() {
    // Never destroyed: the crash handlers may call into it until the process ends.
    static CrashKit* kit = new CrashKit(Dependencies{});
    return *kit;
}

// Both statics are built on the first call only, so the class is registered with the registry once
// however often this is called.
const HSTKitClass& CrashKit::kitClass() {
    static const HSTKitClass kit = makeCrashKitClass();
    static const HSTKitRegistrar registrar(kit);
    // The host adds the analytics kit after this one when it finds it registered.
    Insights::kitClass();
    return kit;
}

// Besides storing the application, routes the main queue's wake-up through it: whenever work is
// queued to the main queue, the application is asked to drain it on its main thread. A null
// application replaces the wake-up with an empty one, so the old pointer is no longer called.
void CrashKit::setHostApplication(CrashKitHostApplication* application) {
    CRKApplicationSetSharedInstance(application);
    if (!application) {
        platform::DispatchQueue::setMainQueueWakeUp({});
        return;
    }
    platform::DispatchQueue::setMainQueueWakeUp([application] {
        application->runOnMainThread([] { platform::DispatchQueue::drainMain(); });
    });
}

void CrashKit::start() {
    // call_once makes repeated or concurrent calls wait for the first run and then skip the body.
    // The profiling mark is taken before any work and is passed to the controller's start.
    std::call_once(started_, [this] {
        const std::uint64_t mark = CRKProfileMark();
        HSTConsoleLog(fmt::format("[CrashKit] Version {} ({})", kDisplayVersion, kBuildVersion));
        if (deps_.debug()) {
            HSTConsoleLog(fmt::format("[CrashKit] Running on {}, {} ({})",
                                      HSTHostModel().value_or("(null)"), HSTOSDisplayVersion(),
                                      HSTOSBuildVersion().value_or("(null)")));
        }
        // The delegate warnings run later on the main queue, and only while the kit still exists.
        std::weak_ptr<CrashKit*> weak = self_;
        deps_.mainQueue->async([weak] {
            if (auto self = weak.lock(); self && *self) (*self)->warnDelegateAboutMethods();
        });
        fileManager_ = deps_.makeFileManager();
        std::optional<std::string> betaToken;
        if (deps_.isBetaSupported()) {
            // Stored under the lock before its start, so betaController() already returns it while
            // it starts. Even when start fails, its token (whatever betaToken returns) is still
            // passed on; without beta support the token stays empty.
            auto beta = std::make_shared<CRKBetaController>(this, deps_.betaEnvironment);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                betaController_ = beta;
            }
            if (!beta->start()) HSTConsoleLog("[CrashKit] Beta could not be initialized");
            betaToken = beta->betaToken();
        }
        // Stored before it starts, so isCrashKitStarted is true from here on even if the start
        // then fails. The raw pointer is used outside the lock, which works because controller_ is
        // assigned only here.
        auto controller = std::make_unique<CRKCrashReportingController>(
            fileManager_, this, deps_.controllerEnvironment);
        CRKCrashReportingController* started = controller.get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            controller_ = std::move(controller);
        }
        if (!started->startWithProfilingMark(mark, betaToken)) {
            HSTConsoleLog("[CrashKit] Crash reporting could not be initialized");
        }
        // Analytics starts even when crash reporting did not, with the same beta token.
        deps_.startInsights(betaToken);
    });
}

// True once start has created the controller, whether or not the controller's own start succeeded.
bool CrashKit::isCrashKitStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controller_ != nullptr;
}

std::optional<std::string> CrashKit::APIKey() const {
    return deps_.APIKey();
}

// Returns the legacy defaults' "com.crashkit.iuuid" only when the file reads, parses and holds
// non-empty text under that key; otherwise it returns the host's install ID. A missing file is
// silent, a failed read logs a line, and a file that does not parse logs only as a debug line.
std::string CrashKit::installID() const {
    // Read afresh each time: an older install's identifier keeps this installation's reports
    // together with its earlier ones.
    // Never waits on what is there (a FIFO) nor reads through a link.
    const platform::RegularFileRead read =
        platform::readRegularFile(deps_.legacyDefaultsPath(), kMaximumLegacyDefaultsSize);
    if (read.ok()) {
        std::string error;
        if (auto defaults = platform::parsePropertyList(read.bytes, &error)) {
            const platform::PlistValue* value = defaults->find("com.crashkit.iuuid");
            // A value that is empty or not text counts as absent and falls through to the host's
            // identifier.
            if (value && value->asString() && !value->asString()->empty()) {
                return *value->asString();
            }
        } else {
            HSTConsoleDebugLog("[CrashKit] Ignoring the legacy defaults file: " + error);
        }
    } else if (read.outcome != platform::RegularFileRead::Outcome::Missing) {
        HSTConsoleLog("[CrashKit] Ignoring the legacy defaults file: " + read.reason);
    }
    return deps_.hostInstallID();
}

bool CrashKit::isFirstInstall() const {
    return deps_.isFirstInstall();
}

void CrashKit::setDebugMode(bool) {
    deps_.setDebug(true);
    if (isCrashKitStarted()) {
        HSTConsoleLog("[CrashKit] Warning, consider enabling debug mode before starting CrashKit");
    }
}

bool CrashKit::debugMode() const {
    return deps_.debug();
}

// The delegate is replaced under the lock, and every later query reads it through delegate(), so
// the new one applies from the next callback. Callbacks made before it was set are not repeated.
void CrashKit::setDelegate(std::shared_ptr<CrashKitDelegate> delegate) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = std::move(delegate);
    }
    if (isCrashKitStarted()) {
        HSTConsoleLog(
            "[CrashKit] Warning, setting delegate after start. Make sure to set the CrashKit "
            "delegate before calling startWithAPIKey:.., or +[KitHost with...] to avoid missing "
            "some delegate callbacks.");
    }
}

std::shared_ptr<CrashKitDelegate> CrashKit::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_;
}

// Runs on the main queue after start and reads whichever delegate is set by then.
void CrashKit::warnDelegateAboutMethods() {
    auto d = delegate();
    if (!d) return;
    if (d->didDetectCrashDuringPreviousExecution ||
        d->crashKitDidDetectCrashDuringPreviousExecution) {
        HSTConsoleLog(fmt::format(
            "[CrashKit] The CrashKit delegate '{}' implements deprecated methods.  Please see "
            "CrashKit for details.",
            d->description));
    }
    // The delegate's callback is called only when present, and the warning needs it to answer true
    // while running in an extension.
    if (d->crashKitCanUseBackgroundSessions && d->crashKitCanUseBackgroundSessions() &&
        CRKApplicationIsExtension()) {
        HSTConsoleLog(
            "[CrashKit] Background sessions are not supported in extensions. Please see CrashKit "
            "for details.");
    }
}

void CrashKit::crash() {
    // Ends the process at once with a trap instruction, so no destructors or exit handlers run.
    __builtin_trap();
}

void CrashKit::throwException() {
    CRKExceptionRaiseTestException();
}

namespace {

// An empty optional becomes a null value, which removes the key at the next compaction.
void recordInternal(const char* key, const std::optional<std::string>& value) {
    CRKUserLoggingRecordInternalKeyValue(key, value ? value->c_str() : nullptr);
}

}  // namespace

void CrashKit::setUserIdentifier(const std::optional<std::string>& identifier) {
    recordInternal("com.crashkit.user-id", identifier);
}

void CrashKit::setUserName(const std::optional<std::string>& name) {
    recordInternal("com.crashkit.user-name", name);
}

void CrashKit::setUserEmail(const std::optional<std::string>& email) {
    recordInternal("com.crashkit.user-email", email);
}

void CrashKit::setDevelopmentPlatformName(const std::optional<std::string>& name) {
    recordInternal("com.crashkit.development-platform-name", name);
}

void CrashKit::setDevelopmentPlatformVersion(const std::optional<std::string>& version) {
    recordInternal("com.crashkit.development-platform-version", version);
}

// Both getters only log and return empty, because the values are written to the report and never
// read back.
std::optional<std::string> CrashKit::developmentPlatformName() const {
    HSTConsoleLog("[CrashKit] developmentPlatformName is write-only");
    return std::nullopt;
}

std::optional<std::string> CrashKit::developmentPlatformVersion() const {
    HSTConsoleLog("[CrashKit] developmentPlatformVersion is write-only");
    return std::nullopt;
}

void CrashKit::setObjectValue(const std::optional<std::string>& value, const std::string& key) {
    // The c_str pointers stay valid long enough, because the recording call waits until its record
    // is written. An empty value removes the key.
    CRKUserLoggingRecordUserKeyValue(key.c_str(), value ? value->c_str() : nullptr);
}

// Numbers are recorded in the text a number object describes itself with: booleans as 1 and 0,
// floats in their shortest exact form.
void CrashKit::setIntValue(int value, const std::string& key) {
    setObjectValue(fmt::format("{}", value), key);
}

void CrashKit::setBoolValue(bool value, const std::string& key) {
    setObjectValue(value ? "1" : "0", key);
}

void CrashKit::setFloatValue(float value, const std::string& key) {
    // fmt prints the shortest text that reads back as the same float; for example, 0.1f gives
    // "0.1", not 0.100000001.
    setObjectValue(fmt::format("{}", value), key);
}

void CrashKit::recordError(const HSTError& error) {
    recordError(error, std::nullopt);
}

void CrashKit::recordError(
    const HSTError& error,
    const std::optional<std::map<std::string, std::string>>& additionalUserInfo) {
    CRKUserLoggingRecordError(error, additionalUserInfo);
}

void CrashKit::recordCustomExceptionName(const std::string& name, const std::string& reason,
                                         const std::vector<CRKStackFrame>& frames) {
    // Copies: the caller may change its own while the record is written.
    const std::string nameCopy = name;
    const std::string reasonCopy = reason;
    const std::vector<CRKStackFrame> framesCopy = frames;
    // framesCopy is passed by address and lives until the record call returns.
    CRKExceptionRecord(CRKExceptionTypeCustom, nameCopy.c_str(), reasonCopy.c_str(), &framesCopy,
                       false);
}

// Asks for the crash callback only when the delegate can take it; detectedCrash makes the same
// check again.
bool CrashKit::shouldInstallCrashCallback() {
    auto d = delegate();
    return d && d->crashKitDidDetectCrash;
}

void CrashKit::detectedCrash() {
    // Runs in the dying process: no lock, only what was set before the crash.
    if (delegate_ && delegate_->crashKitDidDetectCrash) delegate_->crashKitDidDetectCrash();
}

// True when the delegate has any of the three report callbacks, the deprecated ones included;
// otherwise reports go ahead without asking.
bool CrashKit::reportingControllerMustInformDelegateOfReports() {
    auto d = delegate();
    return d && (d->crashKitDidDetectReportForLastExecution ||
                 d->didDetectCrashDuringPreviousExecution ||
                 d->crashKitDidDetectCrashDuringPreviousExecution);
}

CRKSettings CrashKit::settingsForCrashReportingController() {
    return CRKSettings(deps_.settings());
}

// The delegate's answer wins when it gives one. Otherwise background sessions are allowed
// everywhere except in an extension.
bool CrashKit::reportingControllerCanUseBackgroundSessions() {
    auto d = delegate();
    if (d && d->crashKitCanUseBackgroundSessions) return d->crashKitCanUseBackgroundSessions();
    return !CRKApplicationIsExtension();
}

bool CrashKit::reportingControllerEnsureDeliveryOfUnixSignal(int signal) {
    auto d = delegate();
    // False unless the delegate has the callback and that callback returns true for this signal.
    return d && d->ensureDeliveryOfUnixSignal && d->ensureDeliveryOfUnixSignal(signal);
}

std::shared_ptr<CRKBetaController> CrashKit::betaController() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return betaController_;
}

// Each call wraps the host's current settings, so the beta and reporting controllers both see
// changes made since the last call.
CRKSettings CrashKit::settingsForBetaController() {
    return CRKSettings(deps_.settings());
}

// The handler holds only a weak copy, so messages posted after the kit is gone are dropped. It is
// registered even when the script cannot be added, which is then only logged.
void CrashKit::monitorErrorsForWebViewConfiguration(CRKWebViewConfiguration& configuration) {
    std::weak_ptr<CrashKit*> weak = self_;
    configuration.addScriptMessageHandler(
        CRKWebViewScriptMessageHandlerName, [weak](const CRKScriptMessage& message) {
            if (auto self = weak.lock(); self && *self) {
                (*self)->userContentControllerDidReceiveScriptMessage(message);
            }
        });
    if (!CRKWKWebViewErrorScript(configuration)) {
        HSTConsoleLog("[CrashKit] Unable to monitor " + configuration.description());
    }
}

void CrashKit::userContentControllerDidReceiveScriptMessage(const CRKScriptMessage& message) {
    if (!CRKWKWebViewRecordScriptMessage(message)) {
        HSTConsoleLog("[CrashKit] Unable to record exception from WKWebView");
    }
}

// completion is either called with true here or handed to the delegate's report callback; it is
// also called with true when the delegate has only the deprecated callbacks. Those deprecated
// callbacks then run later on the main queue with the same report.
void CrashKit::reportingControllerDidDetectReportForLastExecution(
    const std::shared_ptr<CRKInternalReport>& internalReport,
    std::function<void(bool submit)> completion) {
    if (!reportingControllerMustInformDelegateOfReports()) {
        completion(true);
        return;
    }
    auto report = std::make_shared<CRKReport>(internalReport);
    auto d = delegate();
    if (d && d->crashKitDidDetectReportForLastExecution) {
        d->crashKitDidDetectReportForLastExecution(report, std::move(completion));
    } else {
        completion(true);
    }
    // Captures the delegate read above, so that delegate is the one called even if another is set
    // before the main queue runs this.
    deps_.mainQueue->async([d, report] {
        if (!d) return;
        if (d->didDetectCrashDuringPreviousExecution) {
            d->didDetectCrashDuringPreviousExecution(report);
        }
        if (d->crashKitDidDetectCrashDuringPreviousExecution) {
            d->crashKitDidDetectCrashDuringPreviousExecution();
        }
    });
}

void CrashKit::reportingControllerInternalDidDetectReportForLastExecution(
    const std::shared_ptr<CRKInternalReport>& internalReport) {
    // Reports of non-fatal records only make no analytics event.
    const CRKReport report(internalReport);
    if (!report.isCrash()) return;
    const auto date = report.dateCreated();
    // The logging callable and the date are copied into the closure, so the event is logged on the
    // main queue without reaching back into the kit.
    deps_.mainQueue->async([log = deps_.logPreviousSessionCrashedOnDate, date] { log(date); });
}
