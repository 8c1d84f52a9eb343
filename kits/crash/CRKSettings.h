#pragma once
// The crash kit's read-only view of its configuration. Two sources: the settings the kit host
// downloaded and keeps (a JSON object, given at creation; may be absent), and a few local values
// that the developer sets in the Info.plist "CrashKit" dictionary or overrides from the process
// environment ("CrashKit" followed by the key), with built-in defaults behind both. Every
// property has a fixed default for a missing value, so a partial or absent download never stops
// the kit.
//
// Local values are looked up afresh on every call (an override set later is seen); the
// downloaded settings are the copy given at creation.
//
// Thread: any (immutable after creation; the sources are read-only functions).

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/os/PropertyList.h"

class CRKSettings {
public:
    static constexpr const char* kDefaultReportsEndpoint = "https://reports.crashkit.invalid";
    static constexpr const char* kDefaultBetaEndpoint = "https://beta.crashkit.invalid";

    // Where the local values and the prompt translations come from; current() reads the process
    // environment and the main bundle. Tests give their own.
    struct Sources {
        std::function<std::optional<std::string>(const std::string& name)> environment;
        // The Info.plist "CrashKit" value (expected to be a dictionary).
        std::function<std::optional<platform::PlistValue>()> configuration;
        // The main bundle's "CrashKit" strings table: the entry for key, else fallback.
        std::function<std::string(const std::string& key, const std::string& fallback)>
            localizedString;

        static Sources current();
    };

    explicit CRKSettings(std::optional<nlohmann::json> settingsDictionary,
                         Sources sources = Sources::current());

    const std::optional<nlohmann::json>& settingsDictionary() const { return settings_; }

    // --- local configuration
    std::optional<platform::PlistValue> configuration() const;
    static platform::PlistValue::Dictionary defaultConfiguration();
    // The environment override (logged), else the Info.plist value, else the default.
    std::optional<platform::PlistValue> valueForConfigurationKey(const std::string& key) const;

    std::string reportsEndpoint() const;
    std::string betaEndpoint() const;
    bool shouldPackageReports() const;
    bool shouldSubmitReports() const;
    bool canProcessUrgentReports() const;

    // --- downloaded settings
    bool crashReportingEnabled() const;
    bool errorReportingEnabled() const;
    bool customExceptionsEnabled() const { return errorReportingEnabled(); }
    bool userPromptEnabled() const;
    std::uint32_t logBufferSize() const;
    std::uint32_t errorLogBufferSize() const { return logBufferSize(); }
    std::uint32_t maxCustomExceptions() const;
    std::uint32_t maxCustomKeys() const;
    double betaSuspendDuration() const;

    // --- send-prompt texts: the application's "CrashKit" strings table, else the downloaded
    // text under "prompt", else the built-in text.
    std::string interactivePromptTitle() const;
    std::string interactivePromptMessage() const;
    std::string interactivePromptCancelTitle() const;
    std::string interactivePromptSendTitle() const;
    std::string interactivePromptAlwaysSendTitle() const;

private:
    const nlohmann::json* settingsValue(const char* section, const char* key) const;
    bool settingsBool(const char* section, const char* key, bool fallback) const;
    std::uint32_t settingsUnsigned(const char* section, const char* key,
                                   std::uint32_t fallback) const;
    bool configurationBool(const std::string& key) const;
    std::string configurationString(const std::string& key) const;
    std::string promptValue(const char* settingsKey, const char* localizedKey,
                            const char* defaultValue) const;

    std::optional<nlohmann::json> settings_;
    Sources sources_;
};
