#pragma once
// What the settings request and the onboarding form say about the running application and the
// machine: the escaped bundle identifier, versions, name, install source, host model, system
// versions and whether device identifiers may be reported. current() reads them afresh from the
// main bundle and the host; tests build their own.
//
// Thread: any (a plain value).

#include <optional>
#include <string>

struct HSTApplicationValues {
    std::optional<std::string> bundleIdentifier;  // escaped: "/" turned into "_"
    std::optional<std::string> buildVersion;
    std::optional<std::string> displayVersion;
    std::optional<std::string> displayName;
    unsigned installSource = 1;
    std::optional<std::string> hostModel;
    std::optional<std::string> osBuildVersion;
    std::string osDisplayVersion;
    bool collectDeviceIdentifiers = true;

    static HSTApplicationValues current();
};
