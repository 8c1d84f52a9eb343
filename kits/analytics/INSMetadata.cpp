/*
 * Collects the session description from the kit host, the bundle and the system into a Values
 * record, then renders it as the JSON metadata object on demand. The host-reading constructor
 * delegates to the Values one, so both paths get the same UTF-8 repair. The beta token and the
 * locale are derived from their inputs, not read as they stand.
 */
#include "kits/analytics/INSMetadata.h"

#include <string_view>
#include <utility>

#include "kits/analytics/INSAttributeDictionary.h"
#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTHostFacts.h"
#include "kits/host/KitHost.h"
#include "platform/os/Environment.h"
#include "platform/os/HostFacts.h"

namespace {

// Facts read from the system (DMI strings, os-release, the environment) are bytes, not promised
// to be UTF-8; the metadata line must be JSON, or no event of the session could be written.
std::optional<std::string> utf8Text(std::optional<std::string> text) {
    // Absent or already valid text is returned as it came; only broken text pays for a rebuilt
    // copy.
    if (!text || INSAttributeDictionary::isValidUtf8(*text)) return text;
    std::string repaired;
    std::size_t i = 0;
    while (i < text->size()) {
        const auto lead = static_cast<unsigned char>((*text)[i]);
        // The lead byte gives the expected sequence length. Because substr clamps at the end, a
        // truncated tail yields a shorter slice, which the validity check then judges.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view sequence = std::string_view(*text).substr(i, length);
        if (lead >= 0x80 && lead < 0xC0) {
            repaired += "\xEF\xBF\xBD";  // a stray continuation byte
            i += 1;
        } else if (INSAttributeDictionary::isValidUtf8(sequence)) {
            repaired += sequence;
            i += length;
        } else {
            // For example, with "caf\xE9" the lead byte 0xE9 asks for 3 bytes but only 1 remains.
            // When that slice is rejected, only that one byte becomes U+FFFD, and scanning resumes
            // at the next byte.
            repaired += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            i += 1;
        }
    }
    return repaired;
}

}  // namespace

INSMetadata::INSMetadata(Values values) : v_(std::move(values)) {
    for (std::optional<std::string>* text :
         {&v_.APIKey, &v_.betaToken, &v_.buildVersion, &v_.bundleIdentifier, &v_.displayVersion,
          &v_.executionIdentifier, &v_.hostModel, &v_.installationId, &v_.instanceIdentifier,
          &v_.locale, &v_.OSBuildVersion, &v_.OSDisplayVersion}) {
        *text = utf8Text(std::move(*text));
    }
    // platform is not optional, so it is checked on its own and falls back to "Mac" instead of
    // being repaired byte by byte.
    if (!INSAttributeDictionary::isValidUtf8(v_.platform)) v_.platform = "Mac";
}

INSMetadata::INSMetadata(KitHost& kitHost, const std::optional<std::string>& betaToken)
    : INSMetadata(readValues(kitHost, betaToken)) {}

INSMetadata::Values INSMetadata::readValues(KitHost& kitHost,
                                            const std::optional<std::string>& betaToken) {
    Values v;
    v.APIKey = kitHost.APIKey();
    v.betaToken = unwrapBetaToken(betaToken);
    v.buildVersion = HSTBundleVersion();
    v.bundleIdentifier = HSTEscapedBundleIdentifier();
    v.displayVersion = HSTBundleShortVersion();
    v.executionIdentifier = kitHost.executionIdentifier();
    v.hostModel = HSTHostModel();
    v.installationId = kitHost.installID();
    v.instanceIdentifier = kitHost.instanceIdentifier();
    v.isJailbroken = computeIsJailbroken();
    v.locale = currentLocaleIdentifier();
    v.numberOfCores = platform::cpuCount();
    v.OSBuildVersion = HSTOSBuildVersion();
    v.OSDisplayVersion = HSTOSDisplayVersion();
    return v;
}

std::optional<std::string> INSMetadata::unwrapBetaToken(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    const std::size_t colon = token->find(':');
    // Exactly one colon is required: "2:abc" gives "abc", while "abc" and "2:a:b" give nothing.
    if (colon == std::string::npos || token->find(':', colon + 1) != std::string::npos) {
        return std::nullopt;
    }
    // The part before the colon must be exactly "2", so "3:abc" and "22:abc" give nothing.
    if (token->compare(0, colon, "2") != 0) return std::nullopt;
    return token->substr(colon + 1);
}

std::optional<std::string> INSMetadata::currentLocaleIdentifier() {
    std::optional<std::string> value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = platform::environmentValue(name);
        // The first set, non-empty variable wins. An empty LC_ALL is skipped like an unset one,
        // and if all three variables fail, value ends reset.
        if (value && !value->empty()) break;
        value.reset();
    }
    if (!value) return std::nullopt;
    // Cuts at the first '.' or '@': "en_US.UTF-8" gives "en_US", "de_DE@euro" gives "de_DE", and
    // "C.UTF-8" gives "C", which becomes "en_US_POSIX".
    std::string identifier = value->substr(0, value->find_first_of(".@"));
    if (identifier == "C" || identifier == "POSIX") return std::string("en_US_POSIX");
    // A value such as ".UTF-8" leaves nothing before the cut and yields no locale.
    if (identifier.empty()) return std::nullopt;
    return identifier;
}

nlohmann::json INSMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const {
    nlohmann::json d = nlohmann::json::object();
    auto set = [&d](const char* key, const std::optional<std::string>& value) {
        if (value) d[key] = *value;
    };
    // Keys with non-optional values (generator, started_at, the advertising flags, platform,
    // platform_code, cores, jailbroken) are always written. Every key written through set is left
    // out when its value is absent, and model and machine both carry hostModel.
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
