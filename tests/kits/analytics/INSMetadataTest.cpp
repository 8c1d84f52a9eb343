// The session metadata: the beta token's form, the payload's fixed and missing entries, what is
// read from the kit host, and the locale identifier.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kits/analytics/INSMetadata.h"
#include "kits/host/CRKUserDefaults.h"
#include "kits/host/HSTKitRegistry.h"
#include "kits/host/KitHost.h"
#include "tests/support/FakeKitHostServices.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using nlohmann::json;

// Each case pairs a raw token with the tester token unwrapBetaToken should give, nullopt meaning
// none. Only the exact prefix "2:" followed by text with no further colon names a tester. "2:a:b"
// and "2::" fail on the second colon, and "3:tester-token" and "22:tester" fail on the prefix.
// "2:" names a tester whose token is empty.
TEST(INSMetadataTest, OnlyATokenOfTheFormTwoColonTokenNamesABetaTester) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> tester;
    };
    const Case cases[] = {
        {"2:tester-token", "tester-token"},
        {"2:", ""},
        {"3:tester-token", std::nullopt},
        {"2:a:b", std::nullopt},
        {"2::", std::nullopt},
        {"tester-token", std::nullopt},
        {"22:tester", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        EXPECT_EQ(INSMetadata::unwrapBetaToken(c.given), c.tester);
        INSMetadata::Values values;
        values.betaToken = INSMetadata::unwrapBetaToken(c.given);
        const json payload = INSMetadata(values).dictionaryRepresentationWithStartTime(1);
        // The payload key is present exactly when a tester was found. The empty token from "2:"
        // still appears, while every refused form leaves the key out.
        EXPECT_EQ(payload.contains("beta_tester_token"), c.tester.has_value());
        if (c.tester) {
            EXPECT_EQ(payload["beta_tester_token"], *c.tester);
        }
    }
}

// Comparing whole json objects checks every value and also that no other key is present. Key order
// plays no part, since nlohmann::json objects compare as maps.
TEST(INSMetadataTest, PayloadCarriesTheSessionAndLeavesOutWhatIsMissing) {
    INSMetadata::Values values;
    values.APIKey = "api-key";
    values.executionIdentifier = "0123456789abcdef0123456789abcdef";
    values.installationId = "5B0F3C9E-3D2A-4E8B-9C1F-2A7D6E5F4B3A";
    values.hostModel = "ThinkPad X1";
    values.locale = "de_DE";
    values.OSBuildVersion = "6.1.0-18-amd64";
    values.OSDisplayVersion = "Version 12.5";
    values.numberOfCores = 8;
    values.bundleIdentifier = "com.mireth.orvane";
    values.buildVersion = "25";
    values.displayVersion = "1.3.3";
    values.instanceIdentifier = std::string(40, 'e');
    const INSMetadata metadata(values);
    EXPECT_EQ(metadata.eventName(), "metadata");
    // Model and machine both come from hostModel. The generator reads 1.3.3 here, as
    // displayVersion does, but the bare payload below has the same generator with no display
    // version, so the generator's version is not taken from that field.
    EXPECT_EQ(metadata.dictionaryRepresentationWithStartTime(1700000000),
              (json{{"generator", "Insights Mac SDK/1.3.3"},
                    {"api_key", "api-key"},
                    {"session_id", "0123456789abcdef0123456789abcdef"},
                    {"started_at", 1700000000},
                    {"links_ad_support", false},
                    {"advertising_tracking_enabled", false},
                    {"install_id", "5B0F3C9E-3D2A-4E8B-9C1F-2A7D6E5F4B3A"},
                    {"model", "ThinkPad X1"},
                    {"machine", "ThinkPad X1"},
                    {"locale", "de_DE"},
                    {"os_build", "6.1.0-18-amd64"},
                    {"os_version", "Version 12.5"},
                    {"platform", "Mac"},
                    {"platform_code", 0},
                    {"cores", 8},
                    {"jailbroken", false},
                    {"bundle_id", "com.mireth.orvane"},
                    {"bundle_version", "25"},
                    {"bundle_short_version", "1.3.3"},
                    {"instance_id", std::string(40, 'e')}}));

    // Nothing read: only the fixed entries, and the start time given, not the creation time.
    const json bare = INSMetadata(INSMetadata::Values{}).dictionaryRepresentationWithStartTime(42);
    // Each unset optional value is dropped rather than written as null. Cores is written even at
    // its zero default, and the fixed false flags and the Mac platform entries stay.
    EXPECT_EQ(bare, (json{{"generator", "Insights Mac SDK/1.3.3"},
                          {"started_at", 42},
                          {"links_ad_support", false},
                          {"advertising_tracking_enabled", false},
                          {"platform", "Mac"},
                          {"platform_code", 0},
                          {"cores", 0},
                          {"jailbroken", false}}));
}

// nlohmann::json throws from dump on strings that are not valid UTF-8, so the payload has to
// repair such bytes when it is built or it cannot be written at all.
TEST(INSMetadataTest, SystemFactsThatAreNotUtf8StillMakeAWritablePayload) {
    INSMetadata::Values values;
    values.hostModel = std::string("Board\xFF\xC3 X");  // DMI bytes: a stray byte, a cut sequence
    values.OSDisplayVersion = std::string("Debian \xE6\xBC\xA2");  // valid: kept as it is
    const json payload = INSMetadata(values).dictionaryRepresentationWithStartTime(1);
    EXPECT_NO_THROW(payload.dump());
    // The stray byte and the cut sequence each become one copy of the same three-byte sequence,
    // and the text around them is kept.
    EXPECT_EQ(payload["model"], "Board\xEF\xBF\xBD\xEF\xBF\xBD X");
    EXPECT_EQ(payload["os_version"], "Debian \xE6\xBC\xA2");
}

// The host is built on fakes: the identity fake is given the host's install ID and a 40-character
// instance identifier, and the metadata must report both back.
TEST(INSMetadataTest, ReadsTheSessionFromTheKitHost) {
    testsupport::ScratchDirectory dir;
    CRKUserDefaults defaults(dir.sub("defaults"));
    HSTKitRegistry registry;
    KitHost::Dependencies deps;
    deps.defaults = &defaults;
    deps.registry = &registry;
    deps.infoDictionary = [] { return std::optional<platform::PlistValue>(); };
    deps.makeServices = [](const std::string& installID,
                           std::function<std::optional<std::string>()>) {
        HSTKitHostServices services;
        services.identity =
            std::make_shared<testsupport::FakeApplicationIdentity>(installID, std::string(40, 'a'));
        services.settingsManager = std::make_shared<testsupport::FakeSettingsOnboarding>(
            std::make_shared<testsupport::FakeSettingsRecord>());
        return services;
    };
    KitHost host(std::move(deps));
    host.setAPIKey("the-api-key");

    // The constructor unwraps the raw token, so "2:tester" is reported as "tester".
    const INSMetadata metadata(host, std::string("2:tester"));
    EXPECT_EQ(metadata.APIKey(), "the-api-key");
    EXPECT_EQ(metadata.installationId(), host.installID());
    EXPECT_EQ(metadata.executionIdentifier(), host.executionIdentifier());
    EXPECT_EQ(metadata.instanceIdentifier(), std::string(40, 'a'));
    EXPECT_EQ(metadata.betaToken(), "tester");
    // The core count comes from the running machine, so only a lower bound can be checked.
    EXPECT_GE(metadata.numberOfCores(), 1u);
    EXPECT_EQ(metadata.platform(), "Mac");
    EXPECT_EQ(metadata.platformCode(), 0u);
    EXPECT_FALSE(INSMetadata::identifierForAdvertising().has_value());
}

// The identifier comes from the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty,
// so an empty LC_ALL falls through. The codeset after "." and the modifier after "@" are cut off.
// C and POSIX, with or without a codeset, become en_US_POSIX, and nothing set gives nullopt.
TEST(INSMetadataTest, LocaleIdentifierComesFromTheLocaleVariablesInTheirOrder) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        std::optional<std::string> identifier;
    };
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
        {nullptr, "fr_FR@euro", "de_DE.UTF-8", "fr_FR"},
        {"pt_BR.UTF-8", "fr_FR", "de_DE", "pt_BR"},
        {"", nullptr, "en_GB", "en_GB"},
        {nullptr, nullptr, "C.UTF-8", "en_US_POSIX"},
        {nullptr, nullptr, "POSIX", "en_US_POSIX"},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // The environment is shared by the whole process, so the three variables are saved here and
    // put back after the cases, unset again where they had no value.
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i) {
        if (const char* v = std::getenv(names[i])) saved[i] = v;
    }
    for (const Case& c : cases) {
        const char* given[] = {c.all, c.messages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (given[i]) {
                ::setenv(names[i], given[i], 1);
            } else {
                ::unsetenv(names[i]);
            }
        }
        EXPECT_EQ(INSMetadata::currentLocaleIdentifier(), c.identifier)
            << (c.lang ? c.lang : "(no LANG)");
    }
    for (int i = 0; i < 3; ++i) {
        if (saved[i]) {
            ::setenv(names[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
}

}  // namespace
