#pragma once
// The kit settings file ("settings.json"): read on demand and held parsed until cleared, the
// settings URL of this build, and the two questions that drive onboarding (is the application
// new to the service, does its registration need an update).
//
// A file that is not a JSON object is unreadable: it is logged and deleted, and the next
// successful download writes a new one. A file that cannot be read, is not a regular file or is
// larger than kMaxSettingsFileSize is logged and left in place for that download to replace.
//
// Thread: any. The held dictionary is handed over under a lock, so a reader gets the old one,
// or nothing and then a fresh parse.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kits/host/HSTApplicationValues.h"

class HSTSettings {
public:
    explicit HSTSettings(std::string settingsPath, std::function<HSTApplicationValues()> values =
                                                       HSTApplicationValues::current);

    std::shared_ptr<const nlohmann::json> settingsDictionary();
    void clearSettingsDictionary();

    std::optional<nlohmann::json> appSettings();
    std::optional<std::string> appStatus();
    bool appNeedsOnboarding();
    bool appUpdateRequired();

    std::string appPlatform() const { return "mac"; }
    HSTApplicationValues applicationValues() const { return values_(); }

    // endpoint + /spi/v2/platforms/mac/apps/<bundle identifier>/settings?build_version=...
    // &display_version=...&instance=...&icon_hash=...&source=...; nothing when not a valid URL.
    std::optional<std::string> settingsURLForEndpoint(
        const std::string& endpoint, const std::optional<std::string>& instance,
        const std::optional<std::string>& iconHash) const;

    // The boolean reading of a settings value: JSON true, a non-zero number, or a string that
    // starts (after blanks, a sign and zeros) with Y, y, T, t or a digit 1 to 9.
    static bool boolValue(const nlohmann::json& value);
    // The JSON object in bytes, or nothing (with the reason) when they are not one.
    static std::optional<nlohmann::json> parseSettings(const std::string& bytes,
                                                       std::string* error);

    const std::string& settingsPath() const { return settingsPath_; }

    // The largest settings file read. The service's answer is a few kilobytes; a file past this
    // is damaged or hostile, and parsing it would cost many times its size in memory.
    static constexpr std::uint64_t kMaxSettingsFileSize = 4 * 1024 * 1024;

private:
    std::string settingsPath_;
    std::function<HSTApplicationValues()> values_;
    std::mutex mutex_;
    std::shared_ptr<const nlohmann::json> dictionary_;  // guarded by mutex_
};
