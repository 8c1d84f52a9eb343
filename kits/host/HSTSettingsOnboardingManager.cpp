/*
 * Drives the settings conversation as a chain of delegate callbacks. Begin stores the API key and
 * kit versions and starts a download. Each completion then chooses the next step from the saved
 * settings: post the availability notification, start a create or update onboarding, or download
 * again after a create. hasAttemptedAppConfigure_ is set before either onboarding starts, which
 * makes the download that follows a create stop instead of onboarding again. Fields written by
 * begin and read by the callbacks sit behind mutex_, because the callbacks run on the network
 * client's completion queue.
 */
#include "kits/host/HSTSettingsOnboardingManager.h"

#include <fmt/format.h>

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTError.h"
#include "kits/host/network/HSTRootCertificates.h"
#include "kits/host/network/HSTSDKConstants.h"
#include "platform/os/Bundle.h"
#include "platform/os/Environment.h"
#include "platform/os/UserDirectories.h"
#include "platform/runtime/NotificationCenter.h"

std::shared_ptr<HSTSettingsOnboardingManager> HSTSettingsOnboardingManager::create(
    std::shared_ptr<const HSTApplicationIdentiferModel> model, Options options) {
    // The constructor is private, so std::make_shared cannot reach it; the manager is built with
    // new and owned by a shared_ptr from the start, which weak_from_this needs later.
    std::shared_ptr<HSTSettingsOnboardingManager> manager(new HSTSettingsOnboardingManager());
    // The defaults are filled in first, because the settings model and network client below are
    // given the stored options_, not the caller's.
    if (!options.values) options.values = HSTApplicationValues::current;
    if (!options.pinnedRoots) options.pinnedRoots = HSTRootCertificates();
    manager->options_ = std::move(options);
    manager->appIdentifierModel_ = std::move(model);
    manager->settingsModel_ =
        std::make_unique<HSTSettings>(manager->settingsPath(), manager->options_.values);
    manager->networkClient_ = HSTNetworkClient::create(nullptr, manager->options_.pinnedRoots);
    return manager;
}

std::string HSTSettingsOnboardingManager::settingsDirectoryPath() {
    // The identifier comes from the bundle and is escaped like the defaults file's: the settings
    // are written here, so the directory must never reach outside the kit's own caches.
    return HSTPathAppendingBundleIdentifier(
        platform::userCachesDirectory() + "/" + fmt::format("{}.data", kHSTSDKBundleIdentifier),
        platform::Bundle::main()->bundleIdentifier());
}

std::optional<std::string> HSTSettingsOnboardingManager::valueForConfigurationKey(
    const std::string& key) {
    // Lookup order is the process environment, then a string entry of the Info.plist "CrashKit"
    // dictionary, then the built-in hosts for the two endpoint keys; a non-string plist entry is
    // passed over, and any other key with no value gives nothing.
    if (auto env = platform::environmentValue(key)) return env;
    if (const auto* crashKit = platform::Bundle::main()->objectForInfoDictionaryKey("CrashKit")) {
        if (const auto* entry = crashKit->find(key); entry && entry->asString()) {
            return *entry->asString();
        }
    }
    if (key == "SettingsEndpoint") return std::string(kHSTDefaultSettingsEndpoint);
    if (key == "ConfigureEndpoint") return std::string(kHSTDefaultConfigureEndpoint);
    return std::nullopt;
}

std::optional<nlohmann::json> HSTSettingsOnboardingManager::settingsDictionary() {
    auto settings = settingsModel_->settingsDictionary();
    if (!settings) return std::nullopt;
    return *settings;
}

std::optional<std::string> HSTSettingsOnboardingManager::appIconHash() const {
    // No identifier model, or a model without an icon, gives no hash, and the settings URL is then
    // built without one.
    if (!appIdentifierModel_ || !appIdentifierModel_->icon()) return std::nullopt;
    return appIdentifierModel_->icon()->dataHash();
}

std::optional<std::string> HSTSettingsOnboardingManager::settingsURL() {
    // A missing endpoint would become the empty string, but "SettingsEndpoint" has a built-in
    // default, so the lookup always yields a value here.
    return settingsModel_->settingsURLForEndpoint(
        valueForConfigurationKey("SettingsEndpoint").value_or(""),
        appIdentifierModel_ ? appIdentifierModel_->instanceIdentifier() : std::nullopt,
        appIconHash());
}

bool HSTSettingsOnboardingManager::hasAttemptedAppConfigure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hasAttemptedAppConfigure_;
}

void HSTSettingsOnboardingManager::beginSettingsAndOnboardingOperations(
    const std::string& apiKey, const std::map<std::string, std::string>& kitVersions) {
    {
        // Stored under the lock because the completion callbacks read these on the network
        // client's queue.
        std::lock_guard<std::mutex> lock(mutex_);
        APIKey_ = apiKey;
        kitVersions_ = kitVersions;
    }
    beginSettingsDownload();
}

void HSTSettingsOnboardingManager::beginSettingsDownload() {
    HSTDownloadAndSaveSettingsOperation::Parameters p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p.APIKey = APIKey_;
    }
    // A weak reference, so a pending operation does not keep the manager alive.
    p.delegate = weak_from_this();
    p.settingsURL = settingsURL();
    p.settingsDirectoryPath = settingsDirectoryPath();
    p.settingsFilePath = settingsPath();
    p.installIdentifier = appIdentifierModel_ ? appIdentifierModel_->installID() : std::string();
    // The token is read at each download rather than at creation, so a token set after start-up is
    // still sent.
    p.advertisingToken =
        options_.advertisingToken ? options_.advertisingToken() : std::optional<std::string>();
    p.networkClient = networkClient_;
    p.values = values();
    // The network client's pending completion keeps the operation alive.
    if (auto operation = HSTDownloadAndSaveSettingsOperation::create(std::move(p))) {
        operation->start();
    }
}

void HSTSettingsOnboardingManager::beginOnboarding(bool create, const std::string& endpoint) {
    // The previous operation is taken under the lock but cancelled outside it, and the new one is
    // stored only once built, so mutex_ is never held during cancel, create or start.
    std::shared_ptr<HSTOnboardingOperation> previous;
    HSTOnboardingOperation::Parameters p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = onboardingOperation_;
        p.APIKey = APIKey_;
        p.kitVersionsByKitBundleIdentifier = kitVersions_;
    }
    if (previous) previous->cancel();
    p.delegate = weak_from_this();
    p.shouldCreate = create;
    p.appIdentifierModel = appIdentifierModel_;
    p.endpointString = endpoint;
    p.networkClient = networkClient_;
    p.values = values();
    auto operation = HSTOnboardingOperation::create(std::move(p));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onboardingOperation_ = operation;
    }
    // A failed create still stores null, dropping the previous operation, and starts nothing.
    if (operation) operation->start();
}

void HSTSettingsOnboardingManager::finishNetworkingSession() {
    // Downloads and onboarding were all given this same networkClient_, so this one call ends
    // networking for both; a missing client is tolerated.
    if (networkClient_) networkClient_->invalidateAndCancel();
}

void HSTSettingsOnboardingManager::postSettingsDownloadCompletedNotification() {
    HSTConsoleDebugLog("[KitHost] Settings are available for consumption");
    platform::NotificationCenter::defaultCenter().post(kHSTSettingsAvailableNotification);
}

void HSTSettingsOnboardingManager::operationDidDownloadAndSaveSettings(
    HSTDownloadAndSaveSettingsOperation&, const HSTErrorRef& error) {
    // A failed download ends the run's networking without posting, even when an earlier run left a
    // settings file.
    if (error) {
        HSTConsoleLog(fmt::format("[KitHost] failed to download settings {}", HSTErrorDescription(error)));
        finishNetworkingSession();
        return;
    }
    HSTConsoleDebugLog("[KitHost] settings downloaded successfully");
    // Clears the model's parsed dictionary so the next settingsDictionary() reflects the file just
    // saved.
    settingsModel_->clearSettingsDictionary();
    // True here means this download followed a successful create in this run, so the new settings
    // are posted and nothing more is onboarded.
    if (hasAttemptedAppConfigure()) {
        HSTConsoleDebugLog("[KitHost] App already onboarded in this run of the app");
        postSettingsDownloadCompletedNotification();
        finishNetworkingSession();
        return;
    }
    auto endpoint = valueForConfigurationKey("ConfigureEndpoint").value_or("");
    // A create takes priority and posts nothing yet; the notification waits for the download that
    // follows a successful create.
    if (settingsModel_->appNeedsOnboarding()) {
        HSTConsoleDebugLog("[KitHost] Starting onboarding with app create");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before onboarding starts so that the follow-up download takes the branch above.
            hasAttemptedAppConfigure_ = true;
        }
        beginOnboarding(true, endpoint);
        return;
    }
    // Settings are posted before any update starts, so they are available whether the update later
    // succeeds or fails.
    postSettingsDownloadCompletedNotification();
    if (!settingsModel_->appUpdateRequired()) {
        finishNetworkingSession();
        return;
    }
    HSTConsoleDebugLog("[KitHost] Starting onboarding with app update");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hasAttemptedAppConfigure_ = true;
    }
    beginOnboarding(false, endpoint);
}

void HSTSettingsOnboardingManager::onboardingOperationDidCompleteAppCreation(
    HSTOnboardingOperation&, const HSTErrorRef& error) {
    // A failed create ends the run's networking without ever posting settings.
    if (error) {
        HSTConsoleLog(
            fmt::format("[KitHost] unable to complete application configure: {}", HSTErrorDescription(error)));
        finishNetworkingSession();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onboardingOperation_.reset();
    }
    HSTConsoleDebugLog("[KitHost] completed configure");
    // Downloads again; hasAttemptedAppConfigure_ is already set, so that download posts and
    // finishes.
    beginSettingsDownload();
}

void HSTSettingsOnboardingManager::onboardingOperationDidCompleteAppUpdate(
    HSTOnboardingOperation&, const HSTErrorRef& error) {
    // Networking ends first on both outcomes; an update never leads to another download.
    finishNetworkingSession();
    if (error) {
        HSTConsoleLog(
            fmt::format("[KitHost] unable to complete application update: {}", HSTErrorDescription(error)));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onboardingOperation_.reset();
    }
    HSTConsoleDebugLog("[KitHost] completed application update");
}
