/*
 * Answers the kit's settings questions from two places. A local value comes from the environment
 * variable named by the prefix and the key (logged when present), else from the Info.plist
 * dictionary entry, else from the built-in defaults table. A downloaded value is found by section
 * and key in the JSON object given at creation; a missing, null or ill-typed one gives the
 * caller's fallback, and the ill-typed one also gets a console line. Prompt texts combine the two:
 * the downloaded or built-in text becomes the fallback of the strings-table lookup.
 */
#include "kits/crash/CRKSettings.h"

#include <fmt/format.h>

#include <limits>

#include "kits/host/HSTConsole.h"
#include "platform/os/Bundle.h"
#include "platform/os/Environment.h"

namespace {

using platform::PlistValue;

// Joined in front of the key for the environment lookup, e.g. "ReportsEndpoint" is overridden by
// the variable "CrashKitReportsEndpoint".
constexpr char kEnvironmentPrefix[] = "CrashKit";

// Only logs; each caller then returns its fallback, so a bad downloaded value never stops the kit.
void refuse(const char* section, const char* key, const char* why) {
    HSTConsoleLog(
        fmt::format("[CrashKit:Crash] Ignoring settings value {}.{}: {}", section, key, why));
}

}  // namespace

CRKSettings::Sources CRKSettings::Sources::current() {
    Sources sources;
    sources.environment = [](const std::string& name) { return platform::environmentValue(name); };
    sources.configuration = []() -> std::optional<PlistValue> {
        // A missing Info.plist entry yields nullopt; a present one is copied out into the
        // optional.
        const PlistValue* value = platform::Bundle::main()->objectForInfoDictionaryKey("CrashKit");
        if (!value) return std::nullopt;
        return *value;
    };
    sources.localizedString = [](const std::string& key, const std::string& fallback) {
        return platform::Bundle::main()->localizedString(key, fallback, "CrashKit");
    };
    return sources;
}

CRKSettings::CRKSettings(std::optional<nlohmann::json> settingsDictionary, Sources sources)
    : settings_(std::move(settingsDictionary)), sources_(std::move(sources)) {}

std::optional<PlistValue> CRKSettings::configuration() const {
    if (!sources_.configuration) return std::nullopt;
    return sources_.configuration();
}

PlistValue::Dictionary CRKSettings::defaultConfiguration() {
    return {
        {"ReportsEndpoint", PlistValue(kDefaultReportsEndpoint)},
        {"BetaEndpoint", PlistValue(kDefaultBetaEndpoint)},
        {"PackageReports", PlistValue(true)},
        {"SubmitReports", PlistValue(true)},
        {"UrgentReports", PlistValue(true)},
    };
}

std::optional<PlistValue> CRKSettings::valueForConfigurationKey(const std::string& key) const {
    if (sources_.environment) {
        // An override always arrives as a string value, even for the boolean keys, so there its
        // meaning is whatever PlistValue::boolValue makes of that text.
        if (auto value = sources_.environment(kEnvironmentPrefix + key)) {
            HSTConsoleLog(fmt::format("[CrashKit:Crash] override: '{}' => '{}'", key, *value));
            return PlistValue(*value);
        }
    }
    if (auto config = configuration()) {
        // A "CrashKit" entry that is not a dictionary configures nothing.
        if (const PlistValue* value = config->find(key)) return *value;
    }
    const auto defaults = defaultConfiguration();
    // Every key the getters below ask for is in this table, so for them the lookup ends here at
    // the latest.
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    return std::nullopt;
}

bool CRKSettings::configurationBool(const std::string& key) const {
    const auto value = valueForConfigurationKey(key);
    // A key found nowhere, defaults included, reads as false.
    return value && value->boolValue();
}

std::string CRKSettings::configurationString(const std::string& key) const {
    const auto value = valueForConfigurationKey(key);
    // Both callers pass keys whose defaults are strings, so the fallback after this line finds
    // one.
    if (value && value->asString()) return *value->asString();
    // Only a string can be a URL; anything else in the Info.plist falls back to the default.
    return *defaultConfiguration().at(key).asString();
}

std::string CRKSettings::reportsEndpoint() const {
    return configurationString("ReportsEndpoint");
}
std::string CRKSettings::betaEndpoint() const {
    return configurationString("BetaEndpoint");
}
bool CRKSettings::shouldPackageReports() const {
    return configurationBool("PackageReports");
}
bool CRKSettings::shouldSubmitReports() const {
    return configurationBool("SubmitReports");
}
bool CRKSettings::canProcessUrgentReports() const {
    return configurationBool("UrgentReports");
}

const nlohmann::json* CRKSettings::settingsValue(const char* section, const char* key) const {
    // A null value counts as absent, like a missing or non-object section: the caller gets its
    // fallback with no log line, unlike a value of the wrong type.
    if (!settings_ || !settings_->is_object()) return nullptr;
    auto sectionIt = settings_->find(section);
    if (sectionIt == settings_->end() || !sectionIt->is_object()) return nullptr;
    auto valueIt = sectionIt->find(key);
    if (valueIt == sectionIt->end() || valueIt->is_null()) return nullptr;
    return &*valueIt;
}

bool CRKSettings::settingsBool(const char* section, const char* key, bool fallback) const {
    const nlohmann::json* value = settingsValue(section, key);
    if (!value) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    // Any non-zero number is true, e.g. 0 and 0.0 give false, 2 and 0.5 give true; a string goes
    // through the same conversion as local values; arrays and objects are refused.
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) return PlistValue(value->get<std::string>()).boolValue();
    refuse(section, key, "not a boolean");
    return fallback;
}

std::uint32_t CRKSettings::settingsUnsigned(const char* section, const char* key,
                                            std::uint32_t fallback) const {
    const nlohmann::json* value = settingsValue(section, key);
    if (!value) return fallback;
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // JSON text parsing keeps non-negative integers as unsigned, so 4294967295 passes and
    // 4294967296 does not; a negative integer fails both tests.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= kMax) {
        return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    }
    // A fraction in range is truncated toward zero, e.g. 1.9 becomes 1 and 0.5 becomes 0.
    if (value->is_number_float() && value->get<double>() >= 0 && value->get<double>() <= kMax) {
        return static_cast<std::uint32_t>(value->get<double>());
    }
    // A negative or oversized count would otherwise wrap into a huge buffer size.
    refuse(section, key, "not an unsigned 32-bit number");
    return fallback;
}

bool CRKSettings::crashReportingEnabled() const {
    // Crash and logged-error collection default to on, and the send prompt to off, when the
    // download has no usable value.
    return settingsBool("features", "collect_reports", true);
}
bool CRKSettings::errorReportingEnabled() const {
    return settingsBool("features", "collect_logged_exceptions", true);
}
bool CRKSettings::userPromptEnabled() const {
    return settingsBool("features", "prompt_enabled", false);
}
std::uint32_t CRKSettings::logBufferSize() const {
    // Defaults: 65536 for the log buffer, 16 each for the two custom limits below.
    return settingsUnsigned("session", "log_buffer_size", 65536);
}
std::uint32_t CRKSettings::maxCustomExceptions() const {
    return settingsUnsigned("session", "max_custom_exception_events", 16);
}
std::uint32_t CRKSettings::maxCustomKeys() const {
    return settingsUnsigned("session", "max_custom_key_value_pairs", 16);
}
double CRKSettings::betaSuspendDuration() const {
    const nlohmann::json* value = settingsValue("beta", "update_suspend_duration");
    // Any number is taken as it stands, negative or fractional included; only a non-number is
    // logged, and both absent and non-number values give 3600.
    if (value && value->is_number()) return value->get<double>();
    if (value) refuse("beta", "update_suspend_duration", "not a number");
    return 3600;
}

std::string CRKSettings::promptValue(const char* settingsKey, const char* localizedKey,
                                     const char* defaultValue) const {
    std::string text = defaultValue;
    if (const nlohmann::json* value = settingsValue("prompt", settingsKey)) {
        if (value->is_string()) {
            text = value->get<std::string>();
        } else {
            refuse("prompt", settingsKey, "not a string");
        }
    }
    // The downloaded or built-in text is only the fallback: a strings-table entry for localizedKey
    // wins over both. Example: with no download and no table entry, interactivePromptSendTitle
    // gives "Send".
    if (!sources_.localizedString) return text;
    return sources_.localizedString(localizedKey, text);
}

std::string CRKSettings::interactivePromptTitle() const {
    return promptValue("title", "CrashKitCrashSubmissionPromptTitle", "Send Crash Report?");
}
std::string CRKSettings::interactivePromptMessage() const {
    return promptValue(
        "message", "CrashKitCrashSubmissionPromptMessage",
        "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}
std::string CRKSettings::interactivePromptCancelTitle() const {
    return promptValue("cancel_button_title", "CrashKitCrashSubmissionCancelTitle", "Don't Send");
}
std::string CRKSettings::interactivePromptSendTitle() const {
    return promptValue("send_button_title", "CrashKitCrashSubmissionSendTitle", "Send");
}
std::string CRKSettings::interactivePromptAlwaysSendTitle() const {
    return promptValue("always_send_button_title", "CrashKitCrashSubmissionAlwaysSendTitle",
                       "Always Send");
}
