/*
 * Reads the downloaded settings two levels deep. value() finds the leaf, and boolValue,
 * integerValue and doubleValue convert it or return the fallback, so each getter is one lookup
 * plus its default. Booleans and numeric strings count as numbers. Only the upload URL is checked,
 * once, in the constructor.
 */
#include "kits/analytics/INSSettings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "kits/host/HSTSettings.h"
#include "platform/os/Environment.h"
#include "platform/os/OriginPolicy.h"
#include "platform/runtime/ConsoleLog.h"

namespace {

bool allowedEventsURL(const std::string& url) {
    return platform::OriginPolicy::checkUrl(url) == platform::OriginPolicy::Verdict::Allowed;
}

// NaN becomes 0 and values past about ±9.2e18 saturate, because casting a double outside int64's
// range is undefined; for example, 1e19 gives INT64_MAX and -3.7 truncates to -3.
std::int64_t clampedInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The leading number of a string value ("20000", " 600.5"), as a settings value given as text
// is read; nothing when it does not start with one.
std::optional<double> leadingNumber(const std::string& text) {
    // Leading blanks are skipped, and so is one '+', which from_chars does not accept. Text after
    // the number is ignored, so "600.5s" gives 600.5.
    std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return std::nullopt;
    if (text[start] == '+') ++start;
    double value = 0;
    const auto result = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (result.ec != std::errc()) return std::nullopt;
    return value;
}

// true and false count as 1 and 0; arrays, objects and null give nothing, so the caller falls
// back.
std::optional<double> numberOf(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return leadingNumber(value.get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

// insightsURL_ is declared after settingsDictionary_, so it is initialized after it and
// checkedInsightsURL() sees the dictionary; swapping the members would break this.
INSSettings::INSSettings(std::optional<nlohmann::json> settingsDictionary)
    : settingsDictionary_(std::move(settingsDictionary)), insightsURL_(checkedInsightsURL()) {}

std::string INSSettings::defaultInsightsURL() {
    std::string endpoint = kINSDefaultEventsEndpoint;
    if (auto configured = platform::environmentValue(kINSEventsEndpointVariable);
        configured && !configured->empty()) {
        if (allowedEventsURL(*configured)) {
            endpoint = *configured;
        } else {
            platform::consoleLog(std::string("[Insights] Refusing ") + kINSEventsEndpointVariable +
                                 ": events go over https only (plain http only to a loopback "
                                 "host). Using the built-in endpoint.");
        }
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint + kINSEventsPath;
}

// A missing dictionary, a non-object at either level, or an explicit JSON null all read as absent.
const nlohmann::json* INSSettings::value(const char* first, const char* second) const {
    if (!settingsDictionary_ || !settingsDictionary_->is_object()) return nullptr;
    const auto outer = settingsDictionary_->find(first);
    if (outer == settingsDictionary_->end() || !outer->is_object()) return nullptr;
    const auto inner = outer->find(second);
    if (inner == outer->end() || inner->is_null()) return nullptr;
    return &*inner;
}

bool INSSettings::boolValue(const char* first, const char* second, bool fallback) const {
    const nlohmann::json* v = value(first, second);
    if (v == nullptr || !(v->is_boolean() || v->is_number() || v->is_string())) return fallback;
    return HSTSettings::boolValue(*v);
}

std::int64_t INSSettings::integerValue(const char* first, const char* second,
                                       std::int64_t fallback) const {
    const nlohmann::json* v = value(first, second);
    if (v == nullptr) return fallback;
    // Unsigned values above INT64_MAX saturate. Floats and strings are truncated toward zero, so
    // 20000.9 gives 20000.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    const std::optional<double> number = numberOf(*v);
    return number ? clampedInteger(*number) : fallback;
}

double INSSettings::doubleValue(const char* first, const char* second, double fallback) const {
    const nlohmann::json* v = value(first, second);
    if (v == nullptr) return fallback;
    const std::optional<double> number = numberOf(*v);
    // A NaN, such as from the text "nan", falls back; infinities pass through.
    return number && !std::isnan(*number) ? *number : fallback;
}

// Only a string at analytics/url is checked; any other type falls back without a log line.
std::string INSSettings::checkedInsightsURL() const {
    const nlohmann::json* url = value("analytics", "url");
    if (url != nullptr && url->is_string()) {
        const std::string& text = url->get_ref<const std::string&>();
        if (allowedEventsURL(text)) return text;
        // The URL itself may carry credentials; the line says only what was wrong.
        platform::consoleLog(
            "[Insights] Refusing the events URL of the settings: events go over https only "
            "(plain http only to a loopback host). Using the default.");
    }
    return defaultInsightsURL();
}

bool INSSettings::shouldCollectAnalytics() const {
    return boolValue("features", "collect_analytics", true);
}
bool INSSettings::shouldCollectCustomEvents() const {
    return boolValue("analytics", "track_custom_events", true);
}
bool INSSettings::shouldCollectPredefinedEvents() const {
    return boolValue("analytics", "track_predefined_events", true);
}
std::int64_t INSSettings::maximumPayloadSize() const {
    return integerValue("analytics", "max_byte_size_per_file", kDefaultMaximumPayloadSize);
}
std::int64_t INSSettings::maxPendingSendFiles() const {
    return integerValue("analytics", "max_pending_send_file_count", kDefaultMaxPendingSendFiles);
}
double INSSettings::flushInterval() const {
    return doubleValue("analytics", "flush_interval_secs", kDefaultFlushInterval);
}
std::int64_t INSSettings::samplingRate() const {
    return integerValue("analytics", "sampling_rate", kDefaultSamplingRate);
}
double INSSettings::defaultUploadTimeout() const {
    return doubleValue("analytics", "upload_timeout_secs", kDefaultUploadTimeout);
}
double INSSettings::lowPowerUploadTimeout() const {
    return doubleValue("analytics", "low_power_upload_timeout_secs", kLowPowerUploadTimeout);
}
