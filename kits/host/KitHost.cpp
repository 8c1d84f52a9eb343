/*
 * Builds the process's shared host and runs its one-time start. The constructor fixes the
 * installation and execution identifiers and makes the identity model and settings manager; with()
 * lets exactly one caller run startUp(). startUp reads the API key, which validates the Info.plist
 * "KitHost" dictionary, then turns the given references into classes, rejects non-kits, completes
 * and orders the list, starts each kit and hands the kits' versions to the settings manager. The
 * configuration and API key are cached after the first successful read, under mutex_, so later
 * readers on any thread see the same values.
 */
#include "kits/host/KitHost.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "kits/host/CRKSystemUserDefaults.h"
#include "kits/host/CRKUserDefaults.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTDataEncoding.h"
#include "kits/host/HSTException.h"
#include "kits/host/HSTKitHostServices.h"
#include "kits/host/HSTKitRegistry.h"
#include "platform/os/Bundle.h"

namespace {

constexpr char kHost[] = "KitHost";

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Thrown from validateFABKitConformance when a class neither conforms nor has a shared instance
// answering the three legacy calls; with() lets it escape to the application.
[[noreturn]] void raiseNotAKit(const HSTKitClass& kitClass) {
    throw HSTException(std::string("[") + kHost + "] It appears that " + quoted(kitClass.name) +
                       " is not a valid " + kHost + " Kit. Please make sure you only pass " +
                       kHost + " Kits to [" + kHost + " with:].");
}

// Pointer comparison: two entries are the same kit only when they point at the same class object.
bool contains(const KitHost::KitClassList& list, const HSTKitClass* kit) {
    return std::find(list.begin(), list.end(), kit) != list.end();
}

// Allocated and never destroyed, so the mutex stays usable even while other statics are torn down
// at exit.
std::mutex& withMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
// withEntered records that a start-up was claimed; withThread holds the id of the thread inside
// startUp, or the empty id otherwise.
std::atomic<bool> withEntered{false};
std::atomic<std::thread::id> withThread{};

}  // namespace

KitHost::KitHost(Dependencies dependencies) : deps_(std::move(dependencies)) {
    // Each missing dependency is replaced by the process default, so Dependencies{} yields the
    // shared host's real setup.
    if (!deps_.defaults) deps_.defaults = &CRKUserDefaults::standardUserDefaults();
    if (!deps_.registry) deps_.registry = &HSTKitRegistry::shared();
    if (!deps_.infoDictionary) {
        deps_.infoDictionary = [] {
            auto bundle = platform::Bundle::main();
            if (!bundle->infoError().empty()) HSTConsoleLog("[Bundle] " + bundle->infoError());
            return bundle->infoDictionary();
        };
    }
    if (!deps_.makeServices) deps_.makeServices = HSTMakeKitHostServices;

    auto installID = readInstallationUUID();
    bool firstInstall = false;
    // A missing, non-string or empty stored value leads to a new identifier being made and stored,
    // and only then does this run count as a first install.
    if (!installID) {
        firstInstall = true;
        installID = generateInstallationUUID();
    }
    std::string execution = HSTGenerateUUIDString();
    // Hyphens are removed and letters lower-cased, e.g. "A1B2-C3D4" becomes "a1b2c3d4".
    execution.erase(std::remove(execution.begin(), execution.end(), '-'), execution.end());
    std::transform(execution.begin(), execution.end(), execution.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        isFirstInstall_ = firstInstall;
        installID_ = *installID;
        executionIdentifier_ = execution;
    }
    // The manager reads the token when it sends it: the crash kit sets it after start-up.
    HSTKitHostServices services =
        deps_.makeServices(*installID, [this] { return advertisingToken(); });
    applicationIdentifierModel_ = std::move(services.identity);
    settingsAndOnboardingManager_ = std::move(services.settingsManager);
}

KitHost::KitHost() : KitHost(Dependencies{}) {}

KitHost::~KitHost() = default;

KitHost& KitHost::sharedSDK() {
    // Built on first call through thread-safe static initialisation and never deleted, so the
    // pointer captured by the debug provider stays valid to the end of the process.
    static KitHost* sdk = [] {
        auto* host = new KitHost();
        // The kits' debug lines follow the shared host's flag, read at the moment of printing:
        // the crash kit sets it after start-up.
        HSTConsoleSetDebugProvider([host] { return host->debug(); });
        return host;
    }();
    return *sdk;
}

KitHost& KitHost::with(const std::vector<HSTKitRef>& kits) {
    static constexpr char kCalledTwice[] =
        "[KitHost] [KitHost +with] called multiple times. Only the first call is honored, "
        "please pass all kits you wish to initialize";
    // Checked before taking withMutex(): the mutex is not recursive, so a second with() on the
    // thread already inside startUp would block forever.
    if (withThread.load() == std::this_thread::get_id()) {
        // Called from a kit's own start: waiting would wait for ourselves.
        HSTConsoleLog(kCalledTwice);
        return sharedSDK();
    }
    // The guard is claimed under the lock, so a later caller waits until the start-up it lost
    // to has run.
    std::lock_guard<std::mutex> lock(withMutex());
    // Claimed before startUp runs and never released, so every later call is refused, even after a
    // start-up that threw.
    if (withEntered.exchange(true)) {
        HSTConsoleLog(kCalledTwice);
        return sharedSDK();
    }
    withThread.store(std::this_thread::get_id());
    // Resets withThread at scope exit, also when startUp throws, so this thread is not later
    // mistaken for one still inside startUp.
    struct Clear {
        ~Clear() { withThread.store(std::thread::id()); }
    } clear;
    sharedSDK().startUp(kits);
    return sharedSDK();
}

void KitHost::startUp(const std::vector<HSTKitRef>& kits) {
    // Without an API key no kit starts; a malformed Info.plist throws from this call before
    // anything else happens.
    if (!APIKey()) return;
    auto list = convertToKitClassesIfNeeded(kits);
    // Only the caller's classes go through this check; the classes added below come from the
    // registry, and only Insights is tested for conformance.
    validateFABKitConformance(list);
    list = kitClassesByAddingCompanionKitIfFound(list, *deps_.registry);
    list = kitClassesByAddingInsightsIfFound(list, *deps_.registry);
    // Runs last so the priority kit ends up first wherever the caller listed it, e.g. [A, P, B]
    // becomes [P, A, B].
    list = kitClassesByEnsuringPriorityKitIsFirst(list, *deps_.registry);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before any kit starts, so kitVersionsByKitBundleIdentifier() and readers on other
        // threads see the final list.
        kitClasses_ = list;
    }
    for (const HSTKitClass* kit : list) initializeKit(*kit);
    onboardAppAndDownloadSettings();
}

KitHost::KitClassList KitHost::convertToKitClassesIfNeeded(const std::vector<HSTKitRef>& kits) {
    KitClassList classes;
    classes.reserve(kits.size());
    for (const auto& kit : kits) {
        if (const auto* cls = std::get_if<const HSTKitClass*>(&kit)) {
            // Null references of either kind are dropped, a kit object is replaced by its class,
            // and duplicates are kept.
            if (*cls) classes.push_back(*cls);
        } else if (const auto* obj = std::get_if<const HSTKitObject*>(&kit); obj && *obj) {
            classes.push_back(&(*obj)->kitClass());
        }
    }
    return classes;
}

void KitHost::validateFABKitConformance(const KitClassList& kitClasses) {
    for (const HSTKitClass* kit : kitClasses) {
        if (kit->conformsToHSTKit()) continue;
        // A non-conforming class is still accepted when its shared instance answers start,
        // bundleIdentifier and version; the upgrade line is logged whenever a shared instance
        // exists, even just before the throw.
        if (kit->sharedInstance) {
            auto instance = kit->sharedInstance();
            const bool answers =
                instance && instance->start && instance->bundleIdentifier && instance->version;
            HSTConsoleLog(std::string("[") + kHost + "] Please upgrade to the latest version of " +
                          quoted(kit->name));
            if (answers) continue;
        }
        raiseNotAKit(*kit);
    }
}

KitHost::KitClassList KitHost::kitClassesByAddingCompanionKitIfFound(
    const KitClassList& kitClasses, const HSTKitRegistry& registry) {
    const HSTKitClass* companion = registry.lookup(kCompanionKitClassName);
    // The companion kit is appended at the end, and only when it is registered and not already
    // listed.
    if (!companion || contains(kitClasses, companion)) return kitClasses;
    auto list = kitClasses;
    list.push_back(companion);
    return list;
}

KitHost::KitClassList KitHost::kitClassesByAddingInsightsIfFound(const KitClassList& kitClasses,
                                                                 const HSTKitRegistry& registry) {
    const HSTKitClass* crashKit = registry.lookup("CrashKit");
    const HSTKitClass* insights = registry.lookup("Insights");
    if (!crashKit || !insights) return kitClasses;
    // Insights is added only when both classes are registered, the caller listed CrashKit,
    // Insights conforms and Insights is not yet listed; e.g. [CrashKit] becomes [CrashKit,
    // Insights].
    if (!contains(kitClasses, crashKit) || !insights->conformsToHSTKit() ||
        contains(kitClasses, insights)) {
        return kitClasses;
    }
    auto list = kitClasses;
    list.push_back(insights);
    return list;
}

KitHost::KitClassList KitHost::kitClassesByEnsuringPriorityKitIsFirst(
    const KitClassList& kitClasses, const HSTKitRegistry& registry) {
    const HSTKitClass* priority = registry.lookup(kPriorityKitClassName);
    // An unregistered or unlisted priority kit leaves the list unchanged, so this rule never adds
    // it.
    if (!priority || !contains(kitClasses, priority)) return kitClasses;
    KitClassList list{priority};
    for (const HSTKitClass* kit : kitClasses) {
        if (kit != priority) list.push_back(kit);
    }
    return list;
}

void KitHost::registerApplicationDefaults(const Dictionary& values) {
    CRKRegisteredSystemUserDefaults::shared()->registerDefaults(values);
}

void KitHost::initializeKit(const HSTKitClass& kitClass) {
    // Conforming kits start through their class hook and others through their shared instance's
    // start; a kit lacking either is passed over without a log line.
    if (kitClass.conformsToHSTKit()) {
        if (kitClass.initializeIfNeeded) kitClass.initializeIfNeeded();
        return;
    }
    if (kitClass.sharedInstance) {
        if (auto instance = kitClass.sharedInstance(); instance && instance->start) {
            instance->start();
        }
    }
}

std::optional<KitHost::Dictionary> KitHost::configurationDictionaryForKitClass(
    const HSTKitClass& kitClass) {
    return sharedSDK().configurationDictionaryForKitClassName(kitClass.name);
}

std::optional<KitHost::Dictionary> KitHost::configurationDictionaryForKit(const HSTKitObject& kit) {
    return configurationDictionaryForKitClassName(kit.kitClass().name);
}

std::optional<KitHost::Dictionary> KitHost::configurationDictionaryForKitClassName(
    const std::string& name) {
    const Dictionary config = kitHostConfig();
    auto kits = config.find("Kits");
    // No "Kits" array gives nothing; otherwise the first entry whose "KitName" equals the name
    // decides the result.
    if (kits == config.end() || !kits->second.asArray()) return std::nullopt;
    for (const auto& entry : *kits->second.asArray()) {
        // Entries that are not dictionaries cannot name a kit; they are passed over.
        const auto* kitName = entry.find("KitName");
        if (!kitName || !kitName->asString() || *kitName->asString() != name) continue;
        const auto* info = entry.find("KitInfo");
        // A matching entry without a dictionary "KitInfo" yields an empty dictionary, which
        // differs from nothing: nothing means that no entry names the kit.
        if (info && info->asDictionary()) return *info->asDictionary();
        return Dictionary{};
    }
    return std::nullopt;
}

void KitHost::onboardAppAndDownloadSettings() {
    auto key = APIKey();
    // The manager gets an empty key when none is configured, though startUp returns before this
    // call when the key is missing.
    if (!settingsAndOnboardingManager_) return;
    settingsAndOnboardingManager_->beginSettingsAndOnboardingOperations(
        key.value_or(std::string()), kitVersionsByKitBundleIdentifier());
}

std::map<std::string, std::string> KitHost::kitVersionsByKitBundleIdentifier() {
    std::map<std::string, std::string> versions;
    // Keys are bundle identifiers, so a later kit with the same identifier overwrites an earlier
    // kit's version.
    for (const HSTKitClass* kit : kitClasses()) {
        if (kit->conformsToHSTKit()) {
            versions[kit->bundleIdentifier()] = kit->kitDisplayVersion();
        } else if (kit->sharedInstance) {
            auto instance = kit->sharedInstance();
            if (instance && instance->bundleIdentifier && instance->version) {
                versions[instance->bundleIdentifier()] = instance->version();
            }
        }
    }
    // Written last, so the host's own version wins over any kit reporting the same identifier.
    versions[kBundleIdentifier] = kDisplayVersion;
    if (debug()) {
        HSTConsoleLog("[KitHost] Initialized with kit versions: " +
                      nlohmann::json(versions).dump());
    }
    return versions;
}

std::optional<std::string> KitHost::readInstallationUUID() {
    auto value =
        deps_.defaults->objectForKeyByMigratingFromNSUserDefaults(kInstallationIdentifierKey);
    if (!value) return std::nullopt;
    // Only a non-empty string is accepted; another type or an empty string is logged, and the
    // caller then makes a new identifier.
    if (const auto* s = value->asString(); s && !s->empty()) return *s;
    HSTConsoleLog(
        "[KitHost] the stored installation identifier is not a string; a new one is made");
    return std::nullopt;
}

std::string KitHost::generateInstallationUUID() {
    std::string uuid = HSTGenerateUUIDString();
    deps_.defaults->setObject(kInstallationIdentifierKey, platform::PlistValue(uuid));
    // Written behind: the start runs on the application's window thread, which never waits for
    // the disk. The value in memory is what this run reads meanwhile.
    deps_.defaults->synchronizeInBackground([](bool written) {
        if (written) return;
        HSTConsoleLog(
            "[KitHost] unable to store the installation identifier; it is used for this run only");
    });
    return uuid;
}

KitHost::Dictionary KitHost::kitHostConfig() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Validated and cached only on success; a throw leaves the cache empty, so the next call reads
    // and validates the Info.plist again. The lock is held throughout, so concurrent first calls
    // parse it once.
    if (!kitHostConfig_) kitHostConfig_ = validKitHostConfigFromInfoPlist(deps_.infoDictionary());
    return *kitHostConfig_;
}

KitHost::Dictionary KitHost::validKitHostConfigFromInfoPlist(
    const std::optional<platform::PlistValue>& info) {
    const std::string host = kHost;
    // Only a missing Info.plist, a non-dictionary "KitHost" value or a non-string "APIKey" throws;
    // a bad "Kits" value is only logged, and an empty key string passes.
    if (!info || !info->isDictionary()) {
        throw HSTException("[" + host + "] Cannot find Info.plist.");
    }
    const auto* config = info->find(host);
    if (!config || !config->asDictionary()) {
        throw HSTException("[" + host + "] Value of Info.plist key \"" + host +
                           "\" must be a NSDictionary.");
    }
    const auto* kits = config->find("Kits");
    if (!kits || !kits->asArray()) {
        HSTConsoleLog("[KitHost] [" + host + "] Value of Info.plist[" + host +
                      "][Kits] should be a NSArray.");
    }
    const auto* key = config->find("APIKey");
    if (!key || !key->asString()) {
        throw HSTException("[" + host + "] Value of Info.plist[" + host +
                           "][APIKey] must contain your " + host + " API Key.");
    }
    return *config->asDictionary();
}

std::optional<std::string> KitHost::APIKey() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A cached or explicitly set key wins; the Info.plist is read only while no key is held.
        if (apiKey_) return apiKey_;
    }
    const Dictionary config = kitHostConfig();
    std::optional<std::string> key;
    if (auto it = config.find("APIKey"); it != config.end() && it->second.asString()) {
        key = *it->second.asString();
    }
    // A missing key is not cached, so each call re-reads the configuration and logs again.
    if (!key) {
        HSTConsoleLog(
            "[KitHost] KitHost API Key is nil! KitHost won't work unless there is a valid API Key "
            "setup in Info.plist");
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps a key that another thread cached or set between the two locks, rather than overwriting
    // it.
    if (!apiKey_) apiKey_ = key;
    return apiKey_;
}

void KitHost::setAPIKey(std::optional<std::string> key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing nothing clears the key, and the next APIKey() reads the Info.plist again.
    apiKey_ = std::move(key);
}

std::optional<nlohmann::json> KitHost::settings() {
    // Gives nothing only for a host whose services made no manager.
    if (!settingsAndOnboardingManager_) return std::nullopt;
    return settingsAndOnboardingManager_->settingsDictionary();
}

std::optional<std::string> KitHost::instanceIdentifier() const {
    if (!applicationIdentifierModel_) return std::nullopt;
    return applicationIdentifierModel_->instanceIdentifier();
}

std::string KitHost::installID() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installID_;
}

bool KitHost::isFirstInstall() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isFirstInstall_;
}

std::string KitHost::executionIdentifier() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return executionIdentifier_;
}

std::optional<std::string> KitHost::advertisingToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return advertisingToken_;
}

void KitHost::setAdvertisingToken(std::optional<std::string> token) {
    std::lock_guard<std::mutex> lock(mutex_);
    advertisingToken_ = std::move(token);
}

KitHost::KitClassList KitHost::kitClasses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kitClasses_;
}
