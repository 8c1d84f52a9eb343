#pragma once
// The analytics kit's read-only view of the kit settings the host downloads: whether to collect
// at all, where to upload, how large a log may grow, how many packages may wait, the flush
// interval, the sampling factor and the upload time-outs. Every value has a default, used when
// its key is missing or holds a value of an unusable type, so the pipeline works before any
// settings exist. Values are read from the dictionary on every call.
//
// "features"/"collect_analytics" switches collection; every other key lives in "analytics".
//
// The upload URL ("analytics"/"url") must be https, or plain http to a loopback host; any other
// is refused with a console line (once, when the settings are made) and the default used, so
// downloaded settings can never send the events in clear over the network. The default is
// ORVANE_KIT_EVENTS_ENDPOINT (checked the same way) or https://events.kithost.invalid, with the
// path "/spi/v2/events".
//
// Thread: any; immutable.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

inline constexpr const char* kINSDefaultEventsEndpoint = "https://events.kithost.invalid";
inline constexpr const char* kINSEventsEndpointVariable = "ORVANE_KIT_EVENTS_ENDPOINT";
inline constexpr const char* kINSEventsPath = "/spi/v2/events";

class INSSettings {
public:
    // Nothing: the empty settings the kit starts with (not valid, every value its default).
    explicit INSSettings(std::optional<nlohmann::json> settingsDictionary = std::nullopt);

    // True exactly when made from a dictionary, even one without any analytics keys.
    bool valid() const { return settingsDictionary_.has_value(); }
    const std::optional<nlohmann::json>& settingsDictionary() const { return settingsDictionary_; }

    const std::string& insightsURL() const { return insightsURL_; }
    bool shouldCollectAnalytics() const;
    bool shouldCollectCustomEvents() const;
    bool shouldCollectPredefinedEvents() const;
    std::int64_t maximumPayloadSize() const;   // bytes
    std::int64_t maxPendingSendFiles() const;  // packages
    double flushInterval() const;              // seconds; 0 or less: no flush timer
    std::int64_t samplingRate() const;         // 0 and 1: no sampling
    double defaultUploadTimeout() const;       // seconds
    double lowPowerUploadTimeout() const;      // seconds

    // The default upload URL: the endpoint from the environment (when allowed) and the path.
    static std::string defaultInsightsURL();

    static constexpr std::int64_t kDefaultMaximumPayloadSize = 8000;
    static constexpr std::int64_t kDefaultMaxPendingSendFiles = 100;
    static constexpr double kDefaultFlushInterval = 0;
    static constexpr std::int64_t kDefaultSamplingRate = 1;
    static constexpr double kDefaultUploadTimeout = 21600;  // 6 hours
    static constexpr double kLowPowerUploadTimeout = 3600;  // 1 hour

private:
    // The leaf at first/second, or null when either is missing or not where a value can be.
    const nlohmann::json* value(const char* first, const char* second) const;
    bool boolValue(const char* first, const char* second, bool fallback) const;
    std::int64_t integerValue(const char* first, const char* second, std::int64_t fallback) const;
    double doubleValue(const char* first, const char* second, double fallback) const;

    std::string checkedInsightsURL() const;

    std::optional<nlohmann::json> settingsDictionary_;
    std::string insightsURL_;  // checked once
};
