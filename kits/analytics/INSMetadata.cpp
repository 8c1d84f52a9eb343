#include "kits/analytics/INSMetadata.h"

#include <utility>

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTHostFacts.h"
#include "kits/host/KitHost.h"
#include "platform/os/Environment.h"
#include "platform/os/HostFacts.h"

INSMetadata::INSMetadata(Values values) : v_(std::move(values)) {}

INSMetadata::INSMetadata(KitHost& kitHost, const std::optional<std::string>& betaToken) {
    v_.APIKey = kitHost.APIKey();
    v_.betaToken = unwrapBetaToken(betaToken);
    v_.buildVersion = HSTBundleVersion();
    v_.bundleIdentifier = HSTEscapedBundleIdentifier();
    v_.displayVersion = HSTBundleShortVersion();
    v_.executionIdentifier = kitHost.executionIdentifier();
    v_.hostModel = HSTHostModel();
    v_.installationId = kitHost.installID();
    v_.instanceIdentifier = kitHost.instanceIdentifier();
    v_.isJailbroken = computeIsJailbroken();
    v_.locale = currentLocaleIdentifier();
    v_.numberOfCores = platform::cpuCount();
    v_.OSBuildVersion = HSTOSBuildVersion();
    v_.OSDisplayVersion = HSTOSDisplayVersion();
}

std::optional<std::string> INSMetadata::unwrapBetaToken(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    const std::size_t colon = token->find(':');
    if (colon == std::string::npos || token->find(':', colon + 1) != std::string::npos) {
        return std::nullopt;
    }
    if (token->compare(0, colon, "2") != 0) return std::nullopt;
    return token->substr(colon + 1);
}

std::optional<std::string> INSMetadata::currentLocaleIdentifier() {
    std::optional<std::string> value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = platform::environmentValue(name);
        if (value && !value->empty()) break;
        value.reset();
    }
    if (!value) return std::nullopt;
    std::string identifier = value->substr(0, value->find_first_of(".@"));
    if (identifier == "C" || identifier == "POSIX") return std::string("en_US_POSIX");
    if (identifier.empty()) return std::nullopt;
    return identifier;
}

nlohmann::json INSMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const {
    nlohmann::json d = nlohmann::json::object();
    auto set = [&d](const char* key, const std::optional<std::string>& value) {
        if (value) d[key] = *value;
    };
    d["generator"] = kGenerator;
    set("api_key", v_.APIKey);
    set("session_id", v_.executionIdentifier);
    d["started_at"] = startTime;
    set("advertising_id", identifierForAdvertising());
    set("beta_tester_token", v_.betaToken);
    d["links_ad_support"] = advertisingSupportFrameworkLinked();
    d["advertising_tracking_enabled"] = trackingForAdvertisingEnabled();
    set("install_id", v_.installationId);
    set("model", v_.hostModel);
    set("machine", v_.hostModel);
    set("locale", v_.locale);
    set("os_build", v_.OSBuildVersion);
    set("os_version", v_.OSDisplayVersion);
    d["platform"] = v_.platform;
    d["platform_code"] = platformCode();
    d["cores"] = v_.numberOfCores;
    d["jailbroken"] = v_.isJailbroken;
    set("bundle_id", v_.bundleIdentifier);
    set("bundle_version", v_.buildVersion);
    set("bundle_short_version", v_.displayVersion);
    set("instance_id", v_.instanceIdentifier);
    return d;
}
