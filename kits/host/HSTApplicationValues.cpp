#include "kits/host/HSTApplicationValues.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/Bundle.h"
#include "platform/HostFacts.h"

namespace {

std::optional<std::string> infoString(const std::string& key) {
    auto bundle = platform::Bundle::main();
    const platform::PlistValue* value = bundle ? bundle->objectForInfoDictionaryKey(key) : nullptr;
    if (value == nullptr || value->asString() == nullptr) return std::nullopt;
    return *value->asString();
}

}  // namespace

HSTApplicationValues HSTApplicationValues::current() {
    HSTApplicationValues v;
    if (auto identifier = platform::Bundle::main()->bundleIdentifier()) {
        std::string escaped = *identifier;
        std::replace(escaped.begin(), escaped.end(), '/', '_');
        v.bundleIdentifier = escaped;
    }
    v.buildVersion = infoString("CFBundleVersion");
    v.displayVersion = infoString("CFBundleShortVersionString");
    v.displayName = infoString("CFBundleDisplayName");
    if (!v.displayName) v.displayName = infoString("CFBundleName");
    v.hostModel = platform::sysctlString("hw.model");
    v.osBuildVersion = platform::sysctlString("kern.osversion");
    auto os = platform::operatingSystemVersion();
    v.osDisplayVersion = fmt::format("{}.{}.{}", os.major, os.minor, os.patch);
    return v;
}
