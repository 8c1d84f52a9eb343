#pragma once
// Runs, once per process run, the kit host's conversation with the kit service: download the
// settings of this build into "settings.json", register the build when the settings call it new
// (then download again), send an update of the registration when they ask for one, and post
// "HSTSettingsAvailableNotification" (no object, no user information) once settings are in
// place. At most one onboarding and at most one notification per run; a failed first download
// or a failed create posts nothing. Any failure ends the run's networking.
//
// The hosts come from configuration keys, looked up in the environment, then the Info.plist
// "CrashKit" dictionary, then the defaults: "SettingsEndpoint" and "ConfigureEndpoint".
//
// Thread: begin on the caller's thread; every later step runs on the network client's
// completion queue, one step at a time. settingsDictionary() from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/host/HSTApplicationIdentiferModel.h"
#include "kits/host/HSTDownloadAndSaveSettingsOperation.h"
#include "kits/host/HSTOnboardingOperation.h"
#include "kits/host/HSTSettings.h"
#include "kits/host/HSTSettingsOnboarding.h"
#include "kits/host/network/HSTNetworkClient.h"

inline constexpr const char* kHSTSettingsAvailableNotification = "HSTSettingsAvailableNotification";
inline constexpr const char* kHSTDefaultSettingsEndpoint = "https://settings.kithost.invalid";
inline constexpr const char* kHSTDefaultConfigureEndpoint = "https://configure.kithost.invalid";

class HSTSettingsOnboardingManager final
    : public HSTSettingsOnboarding,
      public HSTDownloadAndSaveSettingsOperationDelegate,
      public HSTOnboardingOperationDelegate,
      public std::enable_shared_from_this<HSTSettingsOnboardingManager> {
public:
    struct Options {
        std::shared_ptr<const platform::TrustStore> pinnedRoots;  // null: HSTRootCertificates()
        std::function<HSTApplicationValues()> values;             // null: current()
        std::function<std::optional<std::string>()> advertisingToken;  // the host's token
    };

    static std::shared_ptr<HSTSettingsOnboardingManager> create(
        std::shared_ptr<const HSTApplicationIdentiferModel> model, Options options = {});

    // HSTSettingsOnboarding
    void beginSettingsAndOnboardingOperations(
        const std::string& apiKey, const std::map<std::string, std::string>& kitVersions) override;
    std::optional<nlohmann::json> settingsDictionary() override;

    void beginSettingsDownload();
    void beginOnboarding(bool create, const std::string& endpoint);
    void finishNetworkingSession();
    void postSettingsDownloadCompletedNotification();

    HSTSettings& settingsModel() { return *settingsModel_; }
    const std::shared_ptr<HSTNetworkClient>& networkClient() const { return networkClient_; }
    std::optional<std::string> appIconHash() const;
    std::optional<std::string> settingsURL();
    bool hasAttemptedAppConfigure() const;

    static std::string settingsDirectoryPath();
    std::string settingsPath() const { return settingsDirectoryPath() + "/settings.json"; }
    static std::optional<std::string> valueForConfigurationKey(const std::string& key);

    // Delegate callbacks.
    void operationDidDownloadAndSaveSettings(HSTDownloadAndSaveSettingsOperation& operation,
                                             const HSTErrorRef& error) override;
    void onboardingOperationDidCompleteAppCreation(HSTOnboardingOperation& operation,
                                                   const HSTErrorRef& error) override;
    void onboardingOperationDidCompleteAppUpdate(HSTOnboardingOperation& operation,
                                                 const HSTErrorRef& error) override;

private:
    HSTSettingsOnboardingManager() = default;
    HSTApplicationValues values() const { return options_.values(); }

    std::shared_ptr<const HSTApplicationIdentiferModel> appIdentifierModel_;
    std::unique_ptr<HSTSettings> settingsModel_;
    std::shared_ptr<HSTNetworkClient> networkClient_;
    Options options_;

    mutable std::mutex mutex_;
    bool hasAttemptedAppConfigure_ = false;                        // guarded by mutex_
    std::shared_ptr<HSTOnboardingOperation> onboardingOperation_;  // guarded by mutex_
    std::string APIKey_;                                           // guarded by mutex_
    std::map<std::string, std::string> kitVersions_;               // guarded by mutex_
};
