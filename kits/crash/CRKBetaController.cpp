/*
 * Runs the beta update check. start() registers for the settings notification once a token exists,
 * and each notification goes through maybeGetUpdate on the serial queue.
 * loadUpdateWithCompletionBlock then sends a GET through the network client, and
 * handledCompletedBetaRequest parses the reply back on the serial queue before didGetUpdate stores
 * the update from the main queue. retrying_ gates requests: it is set when a request is sent and
 * cleared only after a non-empty successful reply. A successful reply also starts a suspension on
 * the main queue, and its timer is matched against timerGeneration_ so that only the latest one
 * lifts it.
 */
#include "kits/crash/CRKBetaController.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kits/crash/CRKApplication.h"
#include "kits/crash/upload/CRKKitVersion.h"
#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTError.h"
#include "kits/host/HSTInstallSource.h"
#include "kits/host/HSTSettingsOnboardingManager.h"
#include "kits/host/KitHost.h"
#include "kits/host/network/HSTNetworkOperation.h"
#include "kits/host/network/HSTRootCertificates.h"
#include "kits/host/network/HSTSDKConstants.h"
#include "kits/host/network/HSTURLBuilder.h"

namespace {

// A suspension longer than this is taken as this long, so that no setting can overflow the
// timer's arithmetic.
constexpr double kLongestSuspensionSeconds = 365.0 * 86400.0;

}  // namespace

std::optional<std::string> CRKBetaTokenSource() {
    // No beta distribution channel hands this build a token.
    return std::nullopt;
}

// Both conditions must hold: an extension never qualifies, and neither does a build from any other
// install source.
bool CRKBetaController::isBetaSupported() {
    return !CRKApplicationIsExtension() &&
           HSTAppInstallSource() == kHSTInstallSourceSignedForDistribution;
}

std::shared_ptr<const platform::TrustStore> CRKBetaController::pinnnedCertificates() {
    return HSTRootCertificates();
}

CRKBetaController::CRKBetaController(CRKBetaControllerDelegate* delegate)
    : CRKBetaController(delegate, Environment{}) {}

// Every empty function seam, the main queue and the notification center are filled here, so later
// code calls them without checks. networkClient_ is the only dependency that can stay null.
CRKBetaController::CRKBetaController(CRKBetaControllerDelegate* delegate, Environment environment)
    : delegate_(delegate),
      env_(std::move(environment)),
      queue_(platform::DispatchQueue::serial(kQueueLabel)) {
    if (!env_.betaTokenSource) env_.betaTokenSource = [] { return CRKBetaTokenSource(); };
    if (!env_.isBetaSupported) env_.isBetaSupported = [] { return isBetaSupported(); };
    if (!env_.appValues) {
        // The defaults are read each time appValues is called, so every request carries the
        // current bundle values and instance identifier.
        env_.appValues = [] {
            AppValues values;
            values.bundleIdentifier = HSTEscapedBundleIdentifier();
            values.buildVersion = HSTBundleVersion();
            values.displayVersion = HSTBundleShortVersion();
            values.installSource = HSTAppInstallSource();
            values.instanceIdentifier = KitHost::sharedSDK().instanceIdentifier();
            return values;
        };
    }
    if (!env_.mainQueue) env_.mainQueue = platform::DispatchQueue::main();
    if (!env_.notificationCenter) {
        env_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    // An injected client is used but not owned; only a client made here sets ownsNetworkClient_,
    // and only when it is non-null.
    networkClient_ = env_.networkClient;
    if (!networkClient_) {
        networkClient_ = env_.makeNetworkClient
                             ? env_.makeNetworkClient()
                             : HSTNetworkClient::create(nullptr, pinnnedCertificates());
        ownsNetworkClient_ = networkClient_ != nullptr;
        if (!networkClient_) HSTConsoleDebugLog("[CrashKit:Beta] Failed to configure networking");
    }
}

// Only a client the constructor made is cancelled; an injected client is left to its owner.
// ownsNetworkClient_ implies a non-null client, so the call cannot dereference null.
CRKBetaController::~CRKBetaController() {
    settingsObserver_.reset();
    if (ownsNetworkClient_) networkClient_->invalidateAndCancel();
}

// The mutex keeps two concurrent callers from both asking the source. Both start and every
// betaUpdateRequest come through here.
std::optional<std::string> CRKBetaController::betaToken() {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    if (!betaToken_) betaToken_ = env_.betaTokenSource();
    return betaToken_;
}

// weak_from_this needs the controller to be owned by a shared_ptr already. The observer holds it
// weakly, so the registration does not keep the controller alive.
bool CRKBetaController::start() {
    if (!betaToken()) return false;
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    settingsObserver_ = env_.notificationCenter->observe(kHSTSettingsAvailableNotification, nullptr,
                                                         [weak](const platform::Notification&) {
                                                             if (auto self = weak.lock())
                                                                 self->kitHostSettingsDownloaded();
                                                         });
    return true;
}

void CRKBetaController::kitHostSettingsDownloaded() {
    checkForUpdate();
}

// The reply reaches didGetUpdate only if the controller still exists when the block runs.
void CRKBetaController::checkForUpdate() {
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    maybeGetUpdate([weak](std::shared_ptr<CRKBetaUpdate> update) {
        if (auto self = weak.lock()) self->didGetUpdate(update);
    });
}

void CRKBetaController::applicationWillEnterForeground() {
    checkForUpdate();
}

// The checks run on the serial queue. An unsupported build, a suspension, or a request in flight
// or failed drops the check silently, and block is then never called.
void CRKBetaController::maybeGetUpdate(UpdateBlock block) {
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    queue_->async([weak, block = std::move(block)] {
        auto self = weak.lock();
        if (!self || !self->shouldGetUpdates() || self->retrying_) return;
        HSTConsoleDebugLog("[CrashKit:Beta] Loading beta update");
        self->loadUpdateWithCompletionBlock(
            [block](std::shared_ptr<CRKBetaUpdate> update, HSTErrorRef) {
                if (block) block(std::move(update));
            });
    });
}

// Example: with escaped identifier a.b, the path is the beta endpoint followed by
// /spi/v2/platforms/mac/apps/a.b/beta_update_check, then the build_version, display_version,
// instance and source values. The platform segment is fixed, and a missing identifier leaves that
// segment empty.
std::optional<std::string> CRKBetaController::betaUpdateURL() {
    const CRKSettings settings = delegate_->settingsForBetaController();
    const AppValues app = env_.appValues();
    HSTURLBuilder builder = HSTURLBuilder::URLWithBase(settings.betaEndpoint());
    builder.appendComponent("/spi/v2/platforms/");
    builder.appendComponent("mac");
    builder.appendComponent("/apps/");
    builder.appendComponent(app.bundleIdentifier.value_or(""));
    builder.appendComponent("/beta_update_check");
    builder.appendValue(app.buildVersion, "build_version");
    builder.appendValue(app.displayVersion, "display_version");
    builder.appendValue(app.instanceIdentifier, "instance");
    builder.appendValue(static_cast<long long>(app.installSource), "source");
    return builder.URL();
}

// A URL that cannot be built becomes an empty url string instead of stopping the request. The
// cache policy sends every check to the service. The API key and beta token headers are added only
// when those values exist.
CRKURLRequest CRKBetaController::betaUpdateRequest() {
    CRKURLRequest request;
    request.url = betaUpdateURL().value_or("");
    request.httpMethod = "GET";
    request.timeoutInterval = kTimeoutSeconds;
    request.cachePolicy = CRKURLRequest::kReloadIgnoringLocalCacheData;
    const std::string locale = HSTNetworkOperation::localeIdentifier();
    request.setValue(std::string("CrashKit Mac SDK/") + CRKKitDisplayVersion, "User-Agent");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(HSTDeveloperToken(), "X-CrashKit-Developer-Token");
    request.setValue(CRKKitBundleIdentifier, "X-CrashKit-API-Client-Id");
    request.setValue(CRKKitDisplayVersion, "X-CrashKit-API-Client-Display-Version");
    request.setValue(CRKKitBuildVersion, "X-CrashKit-API-Client-Build-Version");
    if (auto key = delegate_->APIKeyForBetaController())
        request.setValue(*key, "X-CrashKit-API-Key");
    if (auto token = betaToken()) request.setValue(*token, "X-CrashKit-Beta-Token");
    return request;
}

void CRKBetaController::loadUpdateWithCompletionBlock(
    std::function<void(std::shared_ptr<CRKBetaUpdate>, HSTErrorRef)> completion) {
    // The request is built on the caller's thread and then queued. retrying_ is tested and set
    // inside the queued block, so when two checks pass maybeGetUpdate before either has run this
    // block, only one request is sent. The rejected one never calls completion.
    CRKURLRequest request = betaUpdateRequest();
    HSTConsoleDebugLog(
        fmt::format("[CrashKit:Beta] Beta Update-Check url string: '{}'", request.url));
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    queue_->async([weak, request = std::move(request), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self || self->retrying_) return;
        self->retrying_ = true;
        if (!self->networkClient_) {
            // Without networking the check fails as an unreachable service would.
            self->handledCompletedBetaRequest(
                std::nullopt, HSTError::make("HSTNetworkError", -3, "No network client"),
                completion);
            return;
        }
        // kRetryLimit is handed to the client. The callback holds the controller weakly, so a
        // reply that arrives after destruction is dropped.
        self->networkClient_->startDataTaskWithRequest(
            request, kRetryLimit,
            [weak, completion](const std::optional<std::string>& data,
                               const std::shared_ptr<const CRKURLResponse>&,
                               const HSTErrorRef& error) {
                if (auto owner = weak.lock()) {
                    owner->handledCompletedBetaRequest(data, error, completion);
                }
            });
    });
}

void CRKBetaController::handledCompletedBetaRequest(
    const std::optional<std::string>& data, const HSTErrorRef& error,
    std::function<void(std::shared_ptr<CRKBetaUpdate>, HSTErrorRef)> completion) {
    // An empty body counts as a failure, like a transport error. completion is never called on
    // this path, so the caller's block hears nothing.
    if (error || !data || data->empty()) {
        // retrying stays set: no later check runs in this process.
        HSTConsoleDebugLog(
            fmt::format("[CrashKit:Beta] Failed to load update '{}'", HSTErrorDescription(error)));
        return;
    }
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    // The body is copied into the block because the reference does not outlive this call; the
    // parse and the clearing of retrying_ happen back on the serial queue.
    queue_->async([weak, data = *data, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        HSTConsoleDebugLog("[CrashKit:Beta] Beta update loaded");
        // The suspension is requested for every non-empty successful reply, including one that
        // then fails to parse.
        self->temporarilySuspendChecks();
        self->retrying_ = false;
        HSTErrorRef parseError;
        auto update = self->updateWithData(data, &parseError);
        // After a parse failure, completion still runs, with a null update and the error; the
        // update block then reaches didGetUpdate, which logs an invalid URL.
        if (completion) completion(std::move(update), parseError);
    });
}

std::shared_ptr<CRKBetaUpdate> CRKBetaController::updateWithData(const std::string& data,
                                                                 HSTErrorRef* error) {
    // The non-throwing parse turns bad JSON into a discarded value instead of an exception.
    const nlohmann::json object = nlohmann::json::parse(data, nullptr, false);
    if (object.is_discarded()) {
        auto parseError =
            HSTError::make("NSCocoaErrorDomain", 3840,
                           "The data couldn't be read because it isn't in the correct format.");
        HSTConsoleDebugLog(fmt::format("[CrashKit:Beta] Unable to deserialize beta update data: {}",
                                       HSTErrorDescription(parseError)));
        if (error) *error = parseError;
        return nullptr;
    }
    HSTErrorRef readError;
    auto update = CRKBetaUpdate::betaUpdateWithDictionary(object, &readError);
    // JSON that is not a usable update returns null, with readError set by
    // betaUpdateWithDictionary.
    if (!update) {
        HSTConsoleDebugLog(fmt::format("[CrashKit:Beta] Unable to read beta update data: {}",
                                       HSTErrorDescription(readError)));
        if (error) *error = readError;
    }
    return update;
}

double CRKBetaController::betaUpdateSuspendDurationSecs() {
    return delegate_->settingsForBetaController().betaSuspendDuration();
}

// Runs on the main queue, where the duration is read from the delegate's settings. Zero, negative
// and NaN durations fail the > 0 test and suspend nothing. Example: 3600 s gives a 3,600,000 ms
// delay, 1.0004 s rounds up to 1001 ms, and ten years is clamped to 31,536,000,000 ms.
void CRKBetaController::temporarilySuspendChecks() {
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    env_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const double duration = self->betaUpdateSuspendDurationSecs();
        if (!(duration > 0)) return;
        self->checksSuspended_ = true;
        // Bumping the generation orphans any timer still pending, so only the newest suspension's
        // timer lifts it.
        const std::uint64_t generation = ++self->timerGeneration_;
        const auto delay = std::chrono::milliseconds(static_cast<long long>(
            std::ceil(std::min(duration, kLongestSuspensionSeconds) * 1000.0)));
        self->env_.mainQueue->after(delay, [weak, generation] {
            auto owner = weak.lock();
            if (owner && owner->timerGeneration_ == generation) owner->allowChecks();
        });
    });
}

// The generation is bumped here too, so a timer still pending from an earlier suspension is
// ignored when it fires.
void CRKBetaController::allowChecks() {
    checksSuspended_ = false;
    ++timerGeneration_;
}

// isBetaSupported is asked on every check, not cached.
bool CRKBetaController::shouldGetUpdates() {
    return env_.isBetaSupported() && !checksSuspended_;
}

// Both a null update from a failed parse and an update without a URL end here; only a valid update
// is passed to the main queue.
void CRKBetaController::didGetUpdate(const std::shared_ptr<CRKBetaUpdate>& update) {
    if (!update || update->url().empty()) {
        HSTConsoleDebugLog("[CrashKit:Beta] Beta update url is invalid");
        return;
    }
    std::weak_ptr<CRKBetaController> weak = weak_from_this();
    env_.mainQueue->async([weak, update] {
        if (auto self = weak.lock()) self->showBetaAlertForUpdate(update);
    });
}

void CRKBetaController::showBetaAlertForUpdate(const std::shared_ptr<CRKBetaUpdate>& update) {
    // No prompt on this system: the update is only kept.
    std::lock_guard<std::mutex> lock(updateMutex_);
    // Each update replaces the previous one; the mutex lets activeUpdate read it from any thread.
    activeUpdate_ = update;
}

std::shared_ptr<CRKBetaUpdate> CRKBetaController::activeUpdate() const {
    std::lock_guard<std::mutex> lock(updateMutex_);
    return activeUpdate_;
}
