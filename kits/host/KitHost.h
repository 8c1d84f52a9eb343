#pragma once
// The entry point of the kits and their one shared object per process. The application calls
// KitHost::with() once at launch with the crash kit's class; the host checks the Info.plist
// "KitHost" dictionary, checks that every class given is a kit, completes the kit list
// (Insights follows CrashKit), starts each kit in order and then the settings download and
// onboarding. The shared object carries, for the rest of the run, the API key, the installation
// identifier (kept across runs in the kits' own defaults file), the execution identifier (new
// every run), the build's instance identifier, the debug flag, the advertising token and the
// downloaded settings.
//
// Configuration errors raise HSTException from with(), before any kit has started.
//
// Thread: with() and sharedSDK() from any thread, each body runs once and concurrent callers wait
// for it; the start-up sequence runs on the thread that called with(). A kit must not call with()
// from its own start (that call is refused with a log line). Every field is guarded, so readers
// on other threads see whole values.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kits/host/HSTApplicationIdentity.h"
#include "kits/host/HSTKit.h"
#include "kits/host/HSTKitHostServices.h"
#include "kits/host/HSTSettingsOnboarding.h"
#include "platform/os/PropertyList.h"

class CRKUserDefaults;
class HSTKitRegistry;

class KitHost {
public:
    using Dictionary = platform::PlistValue::Dictionary;
    using KitClassList = std::vector<const HSTKitClass*>;

    static constexpr const char* kBundleIdentifier = "io.kithost.sdk.mac";
    static constexpr const char* kDisplayVersion = "1.6.11";
    static constexpr const char* kInstallationIdentifierKey = "com.crashkit.iuuid";
    // Kits of other makers that the list rules look for; neither is part of this system.
    static constexpr const char* kCompanionKitClassName = "HSTCompanionKit";
    static constexpr const char* kPriorityKitClassName = "HSTPriorityKit";

    // What the shared object is made with; tests make their own hosts with their own.
    struct Dependencies {
        CRKUserDefaults* defaults = nullptr;  // default: CRKUserDefaults::standardUserDefaults()
        HSTKitRegistry* registry = nullptr;   // default: HSTKitRegistry::shared()
        // The main bundle's Info.plist; default: platform::Bundle::main()->infoDictionary().
        std::function<std::optional<platform::PlistValue>()> infoDictionary;
        // The identity model and the settings manager, made once at creation; advertisingToken
        // reads this host's token (and so may be called only while the host lives).
        // Default: HSTMakeKitHostServices.
        std::function<HSTKitHostServices(
            const std::string& installID,
            std::function<std::optional<std::string>()> advertisingToken)>
            makeServices;
    };

    KitHost();
    explicit KitHost(Dependencies dependencies);
    ~KitHost();
    KitHost(const KitHost&) = delete;
    KitHost& operator=(const KitHost&) = delete;

    // --- class operations
    static KitHost& with(const std::vector<HSTKitRef>& kits);
    static KitHost& sharedSDK();
    static KitClassList convertToKitClassesIfNeeded(const std::vector<HSTKitRef>& kits);
    static void validateFABKitConformance(const KitClassList& kitClasses);
    static KitClassList kitClassesByAddingCompanionKitIfFound(const KitClassList& kitClasses,
                                                              const HSTKitRegistry& registry);
    static KitClassList kitClassesByAddingInsightsIfFound(const KitClassList& kitClasses,
                                                          const HSTKitRegistry& registry);
    static KitClassList kitClassesByEnsuringPriorityKitIsFirst(const KitClassList& kitClasses,
                                                               const HSTKitRegistry& registry);
    static void initializeKit(const HSTKitClass& kitClass);
    // The application's registered user defaults ("NSApplicationCrashOnExceptions"), kept where
    // the kits read the application's settings (CRKRegisteredSystemUserDefaults::shared()).
    static void registerApplicationDefaults(const Dictionary& values);
    static std::optional<Dictionary> configurationDictionaryForKitClass(
        const HSTKitClass& kitClass);

    // --- instance operations
    // The start-up sequence on this object (with() runs it once on the shared object).
    void startUp(const std::vector<HSTKitRef>& kits);
    std::optional<Dictionary> configurationDictionaryForKit(const HSTKitObject& kit);
    std::optional<Dictionary> configurationDictionaryForKitClassName(const std::string& name);
    void onboardAppAndDownloadSettings();
    std::map<std::string, std::string> kitVersionsByKitBundleIdentifier();
    std::optional<std::string> readInstallationUUID();
    std::string generateInstallationUUID();
    Dictionary kitHostConfig();
    Dictionary validKitHostConfigFromInfoPlist(const std::optional<platform::PlistValue>& info);

    std::optional<std::string> APIKey();
    void setAPIKey(std::optional<std::string> key);
    std::optional<nlohmann::json> settings();
    std::optional<std::string> instanceIdentifier() const;
    std::string installID() const;
    bool isFirstInstall() const;
    std::string executionIdentifier() const;
    bool debug() const { return debug_.load(); }
    void setDebug(bool debug) { debug_.store(debug); }
    std::optional<std::string> advertisingToken() const;
    void setAdvertisingToken(std::optional<std::string> token);
    KitClassList kitClasses() const;
    std::shared_ptr<HSTApplicationIdentity> applicationIdentifierModel() const {
        return applicationIdentifierModel_;
    }
    HSTSettingsOnboarding* settingsAndOnboardingManager() const {
        return settingsAndOnboardingManager_.get();
    }

private:
    Dependencies deps_;
    std::atomic<bool> debug_{false};
    mutable std::mutex mutex_;  // guards the fields below
    bool isFirstInstall_ = false;
    KitClassList kitClasses_;
    std::optional<Dictionary> kitHostConfig_;
    std::optional<std::string> apiKey_;
    std::string installID_;
    std::string executionIdentifier_;
    std::optional<std::string> advertisingToken_;
    // Made at creation and never replaced: read without the lock.
    std::shared_ptr<HSTApplicationIdentity> applicationIdentifierModel_;
    std::shared_ptr<HSTSettingsOnboarding> settingsAndOnboardingManager_;
};
