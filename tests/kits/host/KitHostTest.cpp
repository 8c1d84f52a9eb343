// The kit host on hosts made by the test (the process-wide once is covered by the driver test):
// Info.plist checks, kit validation, list completion and start order, identifiers.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "kits/host/CRKUserDefaults.h"
#include "kits/host/HSTException.h"
#include "kits/host/HSTKitRegistry.h"
#include "kits/host/KitHost.h"
#include "tests/kits/host/TestKits.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/FakeKitHostServices.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::PlistValue;
using testsupport::ConsoleCapture;

// Builds one element of the Kits array; KitInfo is left out entirely when no info is given, which
// later reads back as an empty configuration.
PlistValue::Dictionary kitsEntry(const std::string& name, std::optional<PlistValue> info) {
    PlistValue::Dictionary entry{{"KitName", name}};
    if (info) entry["KitInfo"] = *info;
    return entry;
}

// The Kits array starts with a non-dictionary entry, which the configuration lookups pass over.
// CrashKit carries {a: 1} and Insights has no KitInfo.
PlistValue goodInfo() {
    return PlistValue(PlistValue::Dictionary{
        {"CFBundleIdentifier", "com.example.app"},
        {"KitHost",
         PlistValue::Dictionary{
             {"APIKey", "0123456789abcdef"},
             {"Kits", PlistValue::Array{
                          "not a dictionary",
                          kitsEntry("CrashKit", PlistValue(PlistValue::Dictionary{{"a", 1}})),
                          kitsEntry("Insights", std::nullopt),
                      }}}}});
}

class KitHostTest : public ::testing::Test {
protected:
    // takeStarts drains the start record kept by the test kits, so starts left over from an
    // earlier test are not counted here. Both kits are registered in this fixture's own registry.
    void SetUp() override {
        testkits::takeStarts();
        registry.registerKit(testkits::crashKit());
        registry.registerKit(testkits::insights());
    }

    // The defaults store is created once per fixture and shared by every host made from it, so a
    // second host sees what the first stored; a test resets it to mimic a new run.
    std::unique_ptr<KitHost> makeHost(std::optional<PlistValue> info = goodInfo()) {
        if (!defaults) defaults = std::make_unique<CRKUserDefaults>(dir.sub("defaults"));
        KitHost::Dependencies deps;
        deps.defaults = defaults.get();
        deps.registry = &registry;
        deps.infoDictionary = [info] { return info; };
        // The factory captures its own reference to the record instead of the fixture. It stores
        // the identity and the advertising-token getter the host hands it, so tests can compare
        // and call them.
        auto rec = record;
        deps.makeServices = [rec](const std::string& installID,
                                  std::function<std::optional<std::string>()> advertisingToken) {
            HSTKitHostServices services;
            // The fake identity reports the host's installation identifier and an instance
            // identifier of forty 'a' characters, which the start-up test checks.
            services.identity = std::make_shared<testsupport::FakeApplicationIdentity>(
                installID, std::string(40, 'a'));
            rec->model = services.identity;
            rec->advertisingToken = std::move(advertisingToken);
            services.settingsManager = std::make_shared<testsupport::FakeSettingsOnboarding>(rec);
            return services;
        };
        return std::make_unique<KitHost>(std::move(deps));
    }

    testsupport::ScratchDirectory dir;
    std::unique_ptr<CRKUserDefaults> defaults;
    HSTKitRegistry registry;
    std::shared_ptr<testsupport::FakeSettingsRecord> record =
        std::make_shared<testsupport::FakeSettingsRecord>();
};

// Returns the exception reason, or an empty string when validation passes.
std::string reasonOf(KitHost& host, const std::optional<PlistValue>& info) {
    try {
        host.validKitHostConfigFromInfoPlist(info);
    } catch (const HSTException& e) {
        EXPECT_STREQ(HSTException::name(), "HSTException");
        return e.reason();
    }
    return "";
}

// The Kits check only logs and never raises. Case five logs it yet fails on the missing API key,
// and case six logs it and passes. A numeric APIKey next to a valid Kits array raises without the
// line.
TEST_F(KitHostTest, InfoPlistChecksRaiseWithExactReasonsAndLogTheKitsLine) {
    auto host = makeHost();
    const std::string kitsLine =
        "[KitHost] [KitHost] Value of Info.plist[KitHost][Kits] should be a NSArray.";
    struct Case {
        std::optional<PlistValue> info;
        std::string reason;
        bool kitsLineLogged;
    } cases[] = {
        {std::nullopt, "[KitHost] Cannot find Info.plist.", false},
        {PlistValue::Dictionary{},
         "[KitHost] Value of Info.plist key \"KitHost\" must be a NSDictionary.", false},
        {PlistValue::Dictionary{{"KitHost", "a string"}},
         "[KitHost] Value of Info.plist key \"KitHost\" must be a NSDictionary.", false},
        {PlistValue::Dictionary{
             {"KitHost", PlistValue::Dictionary{{"APIKey", 12}, {"Kits", PlistValue::Array{}}}}},
         "[KitHost] Value of Info.plist[KitHost][APIKey] must contain your KitHost API Key.",
         false},
        {PlistValue::Dictionary{{"KitHost", PlistValue::Dictionary{{"Kits", "x"}}}},
         "[KitHost] Value of Info.plist[KitHost][APIKey] must contain your KitHost API Key.", true},
        {PlistValue::Dictionary{{"KitHost", PlistValue::Dictionary{{"APIKey", "k"}}}}, "", true},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps one case's line counts out of the next.
        ConsoleCapture console;
        EXPECT_EQ(reasonOf(*host, c.info), c.reason);
        EXPECT_EQ(console.count(kitsLine), c.kitsLineLogged ? 1u : 0u) << c.reason;
    }
}

// A bad KitHost value raises before any kit starts, before any settings download begins and before
// the kit list is stored.
TEST_F(KitHostTest, ConfigurationErrorsLeaveStartUpBeforeAnyKitStarts) {
    auto host = makeHost(PlistValue(PlistValue::Dictionary{{"KitHost", "a string"}}));
    EXPECT_THROW(host->startUp({&testkits::crashKit()}), HSTException);
    EXPECT_TRUE(testkits::takeStarts().empty());
    EXPECT_TRUE(record->begins.empty());
    EXPECT_TRUE(host->kitClasses().empty());
}

// Insights is appended after CrashKit and started second. The versions sent with the settings
// request are keyed by bundle identifier and include the host's own io.kithost.sdk.mac entry.
TEST_F(KitHostTest, CrashKitAloneStartsCrashKitThenInsightsThenTheSettingsDownload) {
    auto host = makeHost();
    host->setDebug(true);
    ConsoleCapture console;
    host->startUp({&testkits::crashKit()});
    EXPECT_EQ(testkits::takeStarts(), (std::vector<std::string>{"CrashKit", "Insights"}));
    EXPECT_EQ(host->kitClasses(),
              (KitHost::KitClassList{&testkits::crashKit(), &testkits::insights()}));
    ASSERT_EQ(record->begins.size(), 1u);
    EXPECT_EQ(record->begins[0].apiKey, "0123456789abcdef");
    const std::map<std::string, std::string> versions{{"com.kitvendor.crashkit.mac", "3.8.3"},
                                                      {"com.kitvendor.insights.mac", "1.3.3"},
                                                      {"io.kithost.sdk.mac", "1.6.11"}};
    EXPECT_EQ(record->begins[0].kitVersions, versions);
    EXPECT_TRUE(console.contains("[KitHost] Initialized with kit versions: "));
    EXPECT_EQ(host->APIKey(), "0123456789abcdef");
    EXPECT_EQ(host->instanceIdentifier(), std::string(40, 'a'));
    EXPECT_EQ(record->model.get(), host->applicationIdentifierModel().get());
    // The services read this host's advertising token when they send it, not a copy made at
    // creation.
    ASSERT_TRUE(record->advertisingToken);
    // The getter gives nullopt before a token is set and the new value right after, so it reads
    // the host's current field.
    EXPECT_EQ(record->advertisingToken(), std::nullopt);
    host->setAdvertisingToken("set-after-start");
    EXPECT_EQ(record->advertisingToken(), "set-after-start");
    // Settings are read through the settings manager's record, so a change there shows at once.
    record->settings = nlohmann::json{{"app", {{"status", "activated"}}}};
    EXPECT_EQ((*host->settings())["app"]["status"], "activated");
}

// Insights is added only when the registered CrashKit object itself is in the list, and it goes
// right after it; an Insights already present keeps its place and is not added twice. The
// companion kit is appended unless present, and the priority kit is moved to the front. Each rule
// changes nothing while its kit is not registered.
TEST_F(KitHostTest, KitListRules) {
    const HSTKitClass& crash = testkits::crashKit();
    const HSTKitClass& insights = testkits::insights();
    HSTKitClass other = testkits::makeKit("Other", "other", "1");
    using L = KitHost::KitClassList;
    EXPECT_EQ(KitHost::kitClassesByAddingInsightsIfFound({&crash}, registry),
              (L{&crash, &insights}));
    EXPECT_EQ(KitHost::kitClassesByAddingInsightsIfFound({&insights, &crash}, registry),
              (L{&insights, &crash}));
    EXPECT_EQ(KitHost::kitClassesByAddingInsightsIfFound({&other}, registry), (L{&other}));
    // A look-alike named "CrashKit" is not the registered class.
    HSTKitClass fakeCrash = testkits::makeKit("CrashKit", "x", "1");
    EXPECT_EQ(KitHost::kitClassesByAddingInsightsIfFound({&fakeCrash}, registry), (L{&fakeCrash}));
    // Neither the companion nor the priority kit exists here: nothing changes.
    EXPECT_EQ(KitHost::kitClassesByAddingCompanionKitIfFound({&crash}, registry), (L{&crash}));
    EXPECT_EQ(KitHost::kitClassesByEnsuringPriorityKitIsFirst({&crash, &other}, registry),
              (L{&crash, &other}));
    // Registering the two named kits turns the companion and priority rules on.
    HSTKitClass companion = testkits::makeKit(KitHost::kCompanionKitClassName, "c", "1");
    HSTKitClass priority = testkits::makeKit(KitHost::kPriorityKitClassName, "p", "1");
    registry.registerKit(companion);
    registry.registerKit(priority);
    EXPECT_EQ(KitHost::kitClassesByAddingCompanionKitIfFound({&crash}, registry),
              (L{&crash, &companion}));
    EXPECT_EQ(KitHost::kitClassesByAddingCompanionKitIfFound({&companion, &crash}, registry),
              (L{&companion, &crash}));
    EXPECT_EQ(
        KitHost::kitClassesByEnsuringPriorityKitIsFirst({&crash, &other, &priority}, registry),
        (L{&priority, &crash, &other}));
    EXPECT_EQ(KitHost::kitClassesByEnsuringPriorityKitIsFirst({&crash}, registry), (L{&crash}));
}

// A kit passed as an object is resolved through kitClass(), so it counts as the registered
// CrashKit.
struct CrashKitObject : HSTKitObject {
    const HSTKitClass& kitClass() const override { return testkits::crashKit(); }
};

// The object brings in CrashKit, and Insights is already listed, so it is not added again. The kit
// without an initialize function stays in the list with its version under its bundle identifier,
// but records no start.
TEST_F(KitHostTest, KitObjectsAndKitsWithoutInitializeAreAccepted) {
    CrashKitObject object;
    HSTKitClass quiet = testkits::makeKit("Quiet", "quiet", "2.0");
    quiet.initializeIfNeeded = nullptr;
    auto host = makeHost();
    host->startUp({&object, &testkits::insights(), &quiet});
    EXPECT_EQ(testkits::takeStarts(), (std::vector<std::string>{"CrashKit", "Insights"}));
    EXPECT_EQ(host->kitClasses(),
              (KitHost::KitClassList{&testkits::crashKit(), &testkits::insights(), &quiet}));
    EXPECT_EQ(record->begins.at(0).kitVersions.at("quiet"), "2.0");
}

// This class does not adopt the kit protocol but has a shared instance with start, bundle
// identifier and version. It is accepted with an upgrade line and started, and its version is
// keyed by the instance's bundle identifier.
TEST_F(KitHostTest, OlderKitsAreUpgradedWithALineAndRefusedWhenIncomplete) {
    auto instance = std::make_shared<HSTLegacyKitInstance>();
    instance->start = [] { testkits::recordStart("Legacy"); };
    instance->bundleIdentifier = [] { return std::string("com.example.legacy"); };
    instance->version = [] { return std::string("0.9"); };
    HSTKitClass legacy;
    legacy.name = "Legacy";
    legacy.adoptsHSTKit = false;
    legacy.sharedInstance = [instance] { return instance; };

    auto host = makeHost();
    {
        ConsoleCapture console;
        host->startUp({&legacy});
        EXPECT_EQ(console.count("[KitHost] Please upgrade to the latest version of \"Legacy\""),
                  1u);
        EXPECT_EQ(testkits::takeStarts(), (std::vector<std::string>{"Legacy"}));
        EXPECT_EQ(record->begins.at(0).kitVersions.at("com.example.legacy"), "0.9");
    }

    // Copies the instance, so clearing version leaves the accepted legacy kit intact.
    auto incomplete = std::make_shared<HSTLegacyKitInstance>(*instance);
    incomplete->version = nullptr;
    HSTKitClass broken = legacy;
    broken.name = "Broken";
    broken.sharedInstance = [incomplete] { return incomplete; };
    HSTKitClass plain;
    plain.name = "NotAKit";
    plain.adoptsHSTKit = false;
    // Broken logs the upgrade line and is then refused for its missing version. NotAKit sets no
    // shared instance and is refused without that line. CrashKit comes before each in the list but
    // never starts.
    for (const HSTKitClass* kit : {&broken, &plain}) {
        ConsoleCapture console;
        try {
            makeHost()->startUp({&testkits::crashKit(), kit});
            ADD_FAILURE() << "no exception for " << kit->name;
        } catch (const HSTException& e) {
            EXPECT_EQ(e.reason(), "[KitHost] It appears that \"" + kit->name +
                                      "\" is not a valid KitHost Kit. Please make sure you only "
                                      "pass KitHost Kits to [KitHost with:].");
        }
        EXPECT_EQ(console.contains("Please upgrade"), kit == &broken);
        EXPECT_TRUE(testkits::takeStarts().empty());  // validation comes before any start
    }
}

// A kit listed with no KitInfo gets an empty dictionary, a name absent from Kits gets nullopt, and
// a kit object is looked up by its class's name.
TEST_F(KitHostTest, ConfigurationDictionaryPerKitClass) {
    auto host = makeHost();
    EXPECT_EQ(host->configurationDictionaryForKitClassName("CrashKit"),
              (PlistValue::Dictionary{{"a", 1}}));
    EXPECT_EQ(host->configurationDictionaryForKitClassName("Insights"), PlistValue::Dictionary{});
    EXPECT_FALSE(host->configurationDictionaryForKitClassName("Nobody"));
    CrashKitObject object;
    EXPECT_EQ(host->configurationDictionaryForKit(object), (PlistValue::Dictionary{{"a", 1}}));
}

// Two hosts on the same defaults directory, with the store recreated between them, mimic two runs.
TEST_F(KitHostTest, InstallationIdentifierIsKeptAndExecutionIdentifierIsFresh) {
    static const std::regex install("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    static const std::regex execution("[0-9a-f]{32}");
    auto first = makeHost();
    EXPECT_TRUE(first->isFirstInstall());
    EXPECT_TRUE(std::regex_match(first->installID(), install));
    EXPECT_TRUE(std::regex_match(first->executionIdentifier(), execution));
    const std::string id = first->installID();
    const std::string exec = first->executionIdentifier();
    first.reset();
    defaults.reset();  // the run ends: what its store wrote behind is on disk

    defaults = std::make_unique<CRKUserDefaults>(dir.sub("defaults"));  // as a new run reads it
    auto second = makeHost();
    EXPECT_FALSE(second->isFirstInstall());
    EXPECT_EQ(second->installID(), id);
    EXPECT_NE(second->executionIdentifier(), exec);
    // The identifier is stored under com.crashkit.iuuid.
    EXPECT_EQ(defaults->stringForKey("com.crashkit.iuuid"), id);
}

TEST_F(KitHostTest, UnstorableInstallationIdentifierIsLoggedAndTheFileIsKept) {
    // The defaults file is a symbolic link that names itself, so nothing can be read or written
    // through it. The identifier is still made and used for the run, a line is logged and the link
    // is left in place.
    std::filesystem::create_directories(dir.sub("defaults"));
    ASSERT_EQ(::symlink("CRKUserDefaults.plist", dir.sub("defaults/CRKUserDefaults.plist").c_str()),
              0);
    ConsoleCapture console;
    auto host = makeHost();
    EXPECT_TRUE(host->isFirstInstall());
    EXPECT_EQ(host->installID().size(), 36u);  // still used for this run
    ASSERT_TRUE(defaults->flush());            // written behind the start
    EXPECT_TRUE(console.contains(
        "[KitHost] unable to store the installation identifier; it is used for this run only"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.sub("defaults/CRKUserDefaults.plist")));

    // A value of the wrong type is replaced, with a line saying so.
    testsupport::ScratchDirectory other;
    defaults = std::make_unique<CRKUserDefaults>(other.sub("d"));
    // A non-string value under the identifier key counts as no identifier. A new one is made, the
    // host reports a first install and the new value is written over the old one.
    defaults->setObject("com.crashkit.iuuid", PlistValue(5));
    console.clear();
    auto replaced = makeHost();
    EXPECT_TRUE(replaced->isFirstInstall());
    EXPECT_TRUE(console.contains("not a string"));
    EXPECT_EQ(defaults->stringForKey("com.crashkit.iuuid"), replaced->installID());
}

// Four threads run 500 rounds each. Another thread may set the token between one thread's set and
// get, so only the 'token-' prefix is checked.
TEST_F(KitHostTest, FieldsAreSafeToUseFromSeveralThreads) {
    auto host = makeHost();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                host->setAdvertisingToken("token-" + std::to_string(t));
                host->setDebug(i % 2 == 0);
                auto token = host->advertisingToken();
                ASSERT_TRUE(token && token->rfind("token-", 0) == 0);
                EXPECT_EQ(host->APIKey(), "0123456789abcdef");
                EXPECT_EQ(host->installID().size(), 36u);
            }
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace
