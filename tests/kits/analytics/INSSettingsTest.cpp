// The analytics settings: defaults, the values read from "analytics" and "features", entries of
// unusable types, and the check of the upload URL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kits/analytics/INSSettings.h"
#include "tests/support/ConsoleCapture.h"

namespace {

using nlohmann::json;
using testsupport::ConsoleCapture;

const std::string kDefaultURL = "https://events.kithost.invalid/spi/v2/events";
// This is the exact line expected on the console each time an upload URL from the settings is
// refused.
const std::string kRefusedURL =
    "[Insights] Refusing the events URL of the settings: events go over https only (plain http "
    "only to a loopback host). Using the default.";

// The endpoint variable changes the default URL, as the last test shows, so it is cleared before
// and after every test to keep the default fixed.
class INSSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(kINSEventsEndpointVariable); }
    void TearDown() override { ::unsetenv(kINSEventsEndpointVariable); }
};

// These are the values reported when an entry is missing, and a case that writes {} expects all of
// them. The timeouts are in seconds, as the keys ending in _secs show.
struct Expected {
    bool valid = true;
    bool collect = true;
    std::int64_t maxSize = 8000;
    std::int64_t maxPending = 100;
    double flush = 0;
    std::int64_t sampling = 1;
    double uploadTimeout = 21600;
    double lowPowerTimeout = 3600;
    std::string url = kDefaultURL;
    bool customEvents = true;
    bool predefinedEvents = true;
};

TEST_F(INSSettingsTest, ReadsEachValueOrItsDefault) {
    struct Case {
        const char* name;
        std::optional<json> dictionary;
        Expected expected;
    };
    // With no settings at all only valid turns false, and every other value still reads as its
    // default.
    Expected invalid;
    invalid.valid = false;
    Expected noCollect;
    noCollect.collect = false;
    Expected tuned;
    tuned.maxSize = 20000;
    tuned.flush = 600;
    tuned.sampling = 4;
    Expected all;
    all.maxSize = 1;
    all.maxPending = 2;
    all.flush = 3.5;
    all.sampling = 5;
    all.uploadTimeout = 6;
    all.lowPowerTimeout = 7;
    all.url = "https://events.example.com/v9/in";
    all.customEvents = false;
    all.predefinedEvents = false;
    // Numbers given as text are parsed, so "20000" reads as 20000, and 0 reads as false for a
    // tracking flag. Sections that are not objects, leaves of other types and a top level that is
    // not an object all fall back to defaults. Each of them still counts as valid, unlike having
    // no settings at all.
    const Case cases[] = {
        {"no settings", std::nullopt, invalid},
        {"empty settings", json::object(), {}},
        {"collection off", json{{"features", {{"collect_analytics", false}}}}, noCollect},
        {"tuned",
         json{{"analytics",
               {{"max_byte_size_per_file", 20000},
                {"flush_interval_secs", 600},
                {"sampling_rate", 4}}}},
         tuned},
        {"every key",
         json{{"analytics",
               {{"url", "https://events.example.com/v9/in"},
                {"track_custom_events", false},
                {"track_predefined_events", 0},
                {"max_byte_size_per_file", 1},
                {"max_pending_send_file_count", 2},
                {"flush_interval_secs", 3.5},
                {"sampling_rate", 5},
                {"upload_timeout_secs", 6},
                {"low_power_upload_timeout_secs", 7}}}},
         all},
        {"numbers given as text",
         json{{"analytics",
               {{"max_byte_size_per_file", "20000"},
                {"flush_interval_secs", "600"},
                {"sampling_rate", "4"}}}},
         tuned},
        {"entries that are not dictionaries",
         json{{"analytics", json::array({1})}, {"features", "off"}},
         {}},
        {"leaves of unusable types",
         json{{"analytics",
               {{"url", 12},
                {"max_byte_size_per_file", nullptr},
                {"flush_interval_secs", json::array()},
                {"sampling_rate", json::object()},
                {"upload_timeout_secs", "soon"}}},
              {"features", {{"collect_analytics", json::object()}}}},
         {}},
        {"settings that are not an object", json::array({1, 2}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const INSSettings settings(c.dictionary);
        const Expected& e = c.expected;
        EXPECT_EQ(settings.valid(), e.valid);
        EXPECT_EQ(settings.shouldCollectAnalytics(), e.collect);
        EXPECT_EQ(settings.shouldCollectCustomEvents(), e.customEvents);
        EXPECT_EQ(settings.shouldCollectPredefinedEvents(), e.predefinedEvents);
        EXPECT_EQ(settings.maximumPayloadSize(), e.maxSize);
        EXPECT_EQ(settings.maxPendingSendFiles(), e.maxPending);
        // The interval and the timeouts are doubles, so a flush interval of 3.5 seconds survives
        // as given.
        EXPECT_DOUBLE_EQ(settings.flushInterval(), e.flush);
        EXPECT_EQ(settings.samplingRate(), e.sampling);
        EXPECT_DOUBLE_EQ(settings.defaultUploadTimeout(), e.uploadTimeout);
        EXPECT_DOUBLE_EQ(settings.lowPowerUploadTimeout(), e.lowPowerTimeout);
        EXPECT_EQ(settings.insightsURL(), e.url);
    }
}

TEST_F(INSSettingsTest, AnUploadURLInClearOffLoopbackIsRefusedForTheDefault) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://events.example.com/spi/v2/events", true},
        {"http://127.0.0.1:8411/spi/v2/events", true},
        {"http://localhost:8411/e", true},
        {"http://[::1]:8411/e", true},
        {"http://events.example.com/spi/v2/events", false},
        {"http://127.0.0.1.example/e", false},
        {"ftp://events.example.com/e", false},
        {"not a url", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh capture is made for each case, so the lines counted belong to that case alone.
        ConsoleCapture console;
        const INSSettings settings(json{{"analytics", {{"url", c.url}}}});
        EXPECT_EQ(settings.insightsURL(), c.allowed ? c.url : kDefaultURL);
        // Checked once, when the settings are made, however often the URL is read.
        EXPECT_EQ(settings.insightsURL(), settings.insightsURL());
        // Each refused URL gives exactly one refusal line and an allowed one gives none, even
        // though the URL is read three times.
        EXPECT_EQ(console.lines(),
                  c.allowed ? std::vector<std::string>{} : std::vector<std::string>{kRefusedURL});
    }
}

// The events path is appended to the variable's base URL without doubling the slash. A plain-http
// value to a host that is not loopback is refused with a console line naming the variable, and the
// built-in default is used instead.
TEST_F(INSSettingsTest, TheDefaultEndpointComesFromTheEnvironmentWhenItIsAllowed) {
    ::setenv(kINSEventsEndpointVariable, "http://127.0.0.1:8411/", 1);
    EXPECT_EQ(INSSettings().insightsURL(), "http://127.0.0.1:8411/spi/v2/events");

    ConsoleCapture console;
    ::setenv(kINSEventsEndpointVariable, "http://events.example.com", 1);
    EXPECT_EQ(INSSettings().insightsURL(), kDefaultURL);
    EXPECT_TRUE(console.contains("[Insights] Refusing ORVANE_KIT_EVENTS_ENDPOINT"));
}

}  // namespace
