/*
 * Checks how the crash settings pick each value from downloaded JSON settings and from three local
 * sources, which LocalSources builds fresh for each case: the process environment, the Info.plist
 * configuration value and a localized strings table. Downloaded values replace the built-in
 * defaults unless they are absent or refused. Prompt texts prefer the strings table. Local keys
 * prefer the environment over Info.plist over the default, and each environment override is logged
 * when it is looked up. Every test builds its own CRKSettings, so no state carries between them.
 */
#include <gtest/gtest.h>

#include <map>

#include "kits/crash/CRKSettings.h"
#include "tests/support/ConsoleCapture.h"

namespace {

using platform::PlistValue;

// The three local sources of one case: the environment, the Info.plist "CrashKit" value and the
// "CrashKit" strings table.
struct LocalSources {
    std::map<std::string, std::string> environment;
    std::optional<PlistValue> configuration;
    std::map<std::string, std::string> strings;

    // Each lambda captures its map by copy, so the returned Sources stays usable after a temporary
    // such as LocalSources{}.sources() has been destroyed at the end of its statement.
    CRKSettings::Sources sources() const {
        CRKSettings::Sources s;
        s.environment = [env = environment](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // An empty optional here means there is no Info.plist value, which the defaults cases rely
        // on.
        s.configuration = [config = configuration] { return config; };
        // A key missing from the table answers the fallback the caller passed in.
        s.localizedString = [table = strings](const std::string& key, const std::string& fallback) {
            auto it = table.find(key);
            return it == table.end() ? fallback : it->second;
        };
        return s;
    }
};

TEST(CRKSettingsTest, NoDownloadedSettingsGiveTheDefaults) {
    // These are three inputs with no usable settings: none at all, an empty-constructed json, and
    // a features member that is an array instead of an object. Each must give every default below.
    for (const auto& settings : {std::optional<nlohmann::json>(), std::optional(nlohmann::json{}),
                                 std::optional(nlohmann::json::parse(R"({"features":[1]})"))}) {
        CRKSettings s(settings, LocalSources{}.sources());
        EXPECT_TRUE(s.crashReportingEnabled());
        EXPECT_TRUE(s.errorReportingEnabled());
        EXPECT_TRUE(s.customExceptionsEnabled());
        EXPECT_FALSE(s.userPromptEnabled());
        EXPECT_EQ(s.logBufferSize(), 65536u);
        EXPECT_EQ(s.errorLogBufferSize(), 65536u);
        EXPECT_EQ(s.maxCustomExceptions(), 16u);
        EXPECT_EQ(s.maxCustomKeys(), 16u);
        EXPECT_EQ(s.betaSuspendDuration(), 3600);
        EXPECT_EQ(s.interactivePromptTitle(), "Send Crash Report?");
        EXPECT_EQ(s.interactivePromptMessage(),
                  "Looks like we crashed! Please help us fix the problem by sending a crash "
                  "report.");
        EXPECT_EQ(s.interactivePromptCancelTitle(), "Don't Send");
        EXPECT_EQ(s.interactivePromptSendTitle(), "Send");
        EXPECT_EQ(s.interactivePromptAlwaysSendTitle(), "Always Send");
        EXPECT_TRUE(s.shouldPackageReports());
        EXPECT_TRUE(s.shouldSubmitReports());
        EXPECT_TRUE(s.canProcessUrgentReports());
        // With nothing downloaded or local, the endpoint is the class constant, and the next line
        // holds it to an https address.
        EXPECT_EQ(s.reportsEndpoint(), CRKSettings::kDefaultReportsEndpoint);
        EXPECT_EQ(s.reportsEndpoint().rfind("https://", 0), 0u);
    }
}

TEST(CRKSettingsTest, DownloadedValuesAreReadAndBadOnesRefused) {
    // Every value has a wrong or edge type. The values false and 0 both read as off, the string
    // "YES" turns the prompt on, 0 stays a real size, -3 and a count beyond 32 bits are refused,
    // and 7.5 keeps its fraction.
    const auto settings = nlohmann::json::parse(R"({
        "features": {"collect_reports": false, "collect_logged_exceptions": 0,
                     "prompt_enabled": "YES"},
        "session": {"log_buffer_size": 0, "max_custom_exception_events": -3,
                    "max_custom_key_value_pairs": 99999999999},
        "beta": {"update_suspend_duration": 7.5}
    })");
    // Capture begins before construction, so refusal lines are caught whether they are printed
    // while the settings are built or while they are asked.
    testsupport::ConsoleCapture console;
    CRKSettings s(settings, LocalSources{}.sources());
    EXPECT_FALSE(s.crashReportingEnabled());
    EXPECT_FALSE(s.errorReportingEnabled());
    EXPECT_FALSE(s.customExceptionsEnabled());
    EXPECT_TRUE(s.userPromptEnabled());
    // Zero is a value, not a missing one.
    EXPECT_EQ(s.logBufferSize(), 0u);
    // A negative or oversized count is refused with a line, never wrapped.
    EXPECT_EQ(s.maxCustomExceptions(), 16u);
    EXPECT_EQ(s.maxCustomKeys(), 16u);
    // The refusal line names the refused value by its dotted section.key path.
    EXPECT_TRUE(console.contains("session.max_custom_exception_events"));
    EXPECT_TRUE(console.contains("session.max_custom_key_value_pairs"));
    EXPECT_EQ(s.betaSuspendDuration(), 7.5);
}

TEST(CRKSettingsTest, PromptTextsComeFromStringsTableThenSettingsThenDefault) {
    LocalSources local;
    // Only the send title is in the strings table, so "Envoyer" beats the downloaded "Ship it".
    // The title comes from the settings because the table lacks it, and the other two buttons fall
    // back to their defaults.
    local.strings = {{"CrashKitCrashSubmissionSendTitle", "Envoyer"}};
    const auto settings =
        nlohmann::json::parse(R"({"prompt": {"title": "Oops", "send_button_title": "Ship it"}})");
    CRKSettings s(settings, local.sources());
    EXPECT_EQ(s.interactivePromptTitle(), "Oops");
    EXPECT_EQ(s.interactivePromptSendTitle(), "Envoyer");
    EXPECT_EQ(s.interactivePromptCancelTitle(), "Don't Send");
    EXPECT_EQ(s.interactivePromptAlwaysSendTitle(), "Always Send");
}

// Each local key's answer from environment over Info.plist over default, as booleans are read.
TEST(CRKSettingsTest, LocalValuesFollowEnvironmentThenInfoPlistThenDefault) {
    // Each row gives the environment and Info.plist value to use, plus the expected answers for
    // urgent processing and for submission.
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::optional<PlistValue> configuration;
        bool urgent;
        bool submit;
    };
    // Info.plist keys carry no prefix, while environment names carry the kit's prefix, as the rows
    // below show.
    const PlistValue::Dictionary urgentOff{{"UrgentReports", PlistValue(false)}};
    // An environment string reads true only for YES and 1 here; NO, 0, an empty string and junk
    // all read false. A non-dictionary Info.plist value is ignored and leaves the defaults.
    const std::vector<Case> cases = {
        {"defaults", {}, std::nullopt, true, true},
        {"Info.plist turns urgent off", {}, PlistValue(urgentOff), false, true},
        {"environment beats Info.plist",
         {{"CrashKitUrgentReports", "YES"}},
         PlistValue(urgentOff),
         true,
         true},
        {"environment NO", {{"CrashKitSubmitReports", "NO"}}, std::nullopt, true, false},
        {"environment 0", {{"CrashKitSubmitReports", "0"}}, std::nullopt, true, false},
        {"environment 1", {{"CrashKitSubmitReports", "1"}}, std::nullopt, true, true},
        {"environment empty reads as NO",
         {{"CrashKitSubmitReports", ""}},
         std::nullopt,
         true,
         false},
        {"environment junk reads as NO",
         {{"CrashKitSubmitReports", "maybe"}},
         std::nullopt,
         true,
         false},
        {"Info.plist string",
         {},
         PlistValue(PlistValue::Dictionary{{"SubmitReports", "no"}}),
         true,
         false},
        {"Info.plist not a dictionary", {}, PlistValue("garbage"), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LocalSources local;
        local.environment = c.environment;
        local.configuration = c.configuration;
        // No downloaded settings are given, so only the local sources decide.
        CRKSettings s(std::nullopt, local.sources());
        EXPECT_EQ(s.canProcessUrgentReports(), c.urgent);
        EXPECT_EQ(s.shouldSubmitReports(), c.submit);
    }
}

TEST(CRKSettingsTest, EnvironmentOverrideIsLoggedOnEveryLookup) {
    LocalSources local;
    local.environment = {{"CrashKitSubmitReports", "NO"},
                         {"CrashKitReportsEndpoint", "https://reports.example.test"}};
    CRKSettings s(std::nullopt, local.sources());
    // Capture starts after construction, so every line counted comes from a lookup: two calls give
    // two override lines.
    testsupport::ConsoleCapture console;
    EXPECT_FALSE(s.shouldSubmitReports());
    EXPECT_FALSE(s.shouldSubmitReports());
    EXPECT_EQ(console.count("[CrashKit:Crash] override: 'SubmitReports' => 'NO'"), 2u);
    EXPECT_EQ(s.reportsEndpoint(), "https://reports.example.test");
    // A key absent from every source answers an empty optional, not a default.
    EXPECT_FALSE(s.valueForConfigurationKey("NoSuchKey").has_value());
}

}  // namespace
