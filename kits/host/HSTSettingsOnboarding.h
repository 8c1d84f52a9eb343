#pragma once
// What the kit host needs of the settings and onboarding manager (HSTSettingsOnboardingManager):
// one call at the end of the kit start-up, and the parsed settings file for -[KitHost settings].
// Tests give the host a stand-in.
//
// Thread: begin is called on the thread of +[KitHost with:]; settingsDictionary from any thread.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class HSTSettingsOnboarding {
public:
    virtual ~HSTSettingsOnboarding() = default;
    virtual void beginSettingsAndOnboardingOperations(
        const std::string& apiKey, const std::map<std::string, std::string>& kitVersions) = 0;
    // The parsed settings file (this run's download or the previous run's file), or nothing.
    virtual std::optional<nlohmann::json> settingsDictionary() = 0;
};
