#pragma once
// Asks the beta service whether a newer test build of the application exists. The kit makes one
// only for a build signed for distribution (not an extension), and it starts only when the build
// has a beta token; then every "HSTSettingsAvailableNotification" checks once, unless a request
// is under way, a successful answer suspended checks (for the settings' beta suspension, 3600 s
// by default) or a request failed (no further check in this process). An update with a valid URL
// becomes the active update; nothing is shown, installed or opened.
//
// This system's beta token source answers no token, so the kit's controller never starts; the
// token source is a seam, and everything after it runs as described once a token is given.
//
// Ownership: made with std::make_shared. The delegate is not owned and must outlive the
// controller. The controller owns its network client and queue; work queued on its queue, the
// main queue and the network client holds it weakly and does nothing once it is gone.
// Thread: any. The retrying flag and the decision to check live on the controller's serial
// queue; the suspension flag, its timer and the active update on the main queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/crash/CRKBetaUpdate.h"
#include "kits/crash/CRKSettings.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/HSTNetworkClient.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"

// What the crash kit answers the beta controller.
class CRKBetaControllerDelegate {
public:
    virtual ~CRKBetaControllerDelegate() = default;
    virtual std::optional<std::string> APIKeyForBetaController() = 0;
    virtual CRKSettings settingsForBetaController() = 0;
};

// The beta token of a beta-distributed build: none on this system.
std::optional<std::string> CRKBetaTokenSource();

class CRKBetaController : public std::enable_shared_from_this<CRKBetaController> {
public:
    static constexpr const char* kQueueLabel = "com.kitvendor.crashkit.mac.beta";
    static constexpr unsigned kRetryLimit = 10;
    static constexpr double kTimeoutSeconds = 10.0;

    // What a check says about the application, read afresh at each request.
    struct AppValues {
        std::optional<std::string> bundleIdentifier;  // escaped
        std::optional<std::string> buildVersion;
        std::optional<std::string> displayVersion;
        unsigned installSource = 0;
        std::optional<std::string> instanceIdentifier;
    };

    // The seams; every empty member takes the process's own.
    struct Environment {
        std::function<std::optional<std::string>()> betaTokenSource;
        std::function<bool()> isBetaSupported;
        std::function<AppValues()> appValues;
        // Null: a client made by makeNetworkClient.
        std::shared_ptr<HSTNetworkClient> networkClient;
        // Empty: a client made with no queue and the pinned roots. A null answer leaves the
        // controller without networking: its checks then fail as against an unreachable service.
        std::function<std::shared_ptr<HSTNetworkClient>()> makeNetworkClient;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    // Not an extension, and signed for distribution.
    static bool isBetaSupported();
    static std::shared_ptr<const platform::TrustStore> pinnnedCertificates();

    explicit CRKBetaController(CRKBetaControllerDelegate* delegate);
    CRKBetaController(CRKBetaControllerDelegate* delegate, Environment environment);
    ~CRKBetaController();
    CRKBetaController(const CRKBetaController&) = delete;
    CRKBetaController& operator=(const CRKBetaController&) = delete;

    // Asked of the token source until it answers one, then kept.
    std::optional<std::string> betaToken();
    // Without a token: false, and nothing else. Otherwise observes the settings notification.
    bool start();

    void kitHostSettingsDownloaded();
    void checkForUpdate();
    void applicationWillEnterForeground();
    using UpdateBlock = std::function<void(std::shared_ptr<CRKBetaUpdate>)>;
    void maybeGetUpdate(UpdateBlock block);
    void loadUpdateWithCompletionBlock(
        std::function<void(std::shared_ptr<CRKBetaUpdate>, HSTErrorRef)> completion);
    // The update-check URL; nothing when the parts do not make a URL.
    std::optional<std::string> betaUpdateURL();
    CRKURLRequest betaUpdateRequest();
    std::shared_ptr<CRKBetaUpdate> updateWithData(const std::string& data, HSTErrorRef* error);
    void temporarilySuspendChecks();
    void allowChecks();
    bool shouldGetUpdates();
    void didGetUpdate(const std::shared_ptr<CRKBetaUpdate>& update);
    void showBetaAlertForUpdate(const std::shared_ptr<CRKBetaUpdate>& update);

    bool checksSuspended() const { return checksSuspended_.load(); }
    bool retrying() const { return retrying_.load(); }
    std::shared_ptr<CRKBetaUpdate> activeUpdate() const;
    const std::shared_ptr<HSTNetworkClient>& networkClient() const { return networkClient_; }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    void handledCompletedBetaRequest(
        const std::optional<std::string>& data, const HSTErrorRef& error,
        std::function<void(std::shared_ptr<CRKBetaUpdate>, HSTErrorRef)> completion);
    double betaUpdateSuspendDurationSecs();

    CRKBetaControllerDelegate* delegate_;
    Environment env_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<HSTNetworkClient> networkClient_;
    std::mutex tokenMutex_;
    std::optional<std::string> betaToken_;  // guarded by tokenMutex_
    std::atomic<bool> checksSuspended_{false};
    std::atomic<bool> retrying_{false};
    // The suspension timer: an allowChecks queued for a generation that a later suspension or
    // allowChecks has replaced does nothing (main queue only).
    std::atomic<std::uint64_t> timerGeneration_{0};
    mutable std::mutex updateMutex_;
    std::shared_ptr<CRKBetaUpdate> activeUpdate_;  // guarded by updateMutex_
    bool ownsNetworkClient_ = false;
    platform::NotificationCenter::Registration settingsObserver_;
};
