/*
 * Reads the main bundle's Info.plist on every call and turns it into the values the kits report.
 * String values go through infoString. The identifier is escaped into a single path component. The
 * device-identifier switch checks two keys and then falls back to a default.
 */
#include "kits/host/HSTBundleValues.h"

#include <algorithm>

#include "platform/os/Bundle.h"

namespace {

// Present only when the key holds a string. A missing key and a value of another type both give
// nothing, so the callers' fallbacks treat them alike.
std::optional<std::string> infoString(const std::string& key) {
    const auto* v = platform::Bundle::main()->objectForInfoDictionaryKey(key);
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HSTEscapeBundleIdentifier(const std::string& identifier) {
    std::string escaped = identifier;
    std::replace(escaped.begin(), escaped.end(), '/', '_');
    return escaped;
}

std::string HSTPathAppendingBundleIdentifier(const std::string& directory,
                                             const std::optional<std::string>& identifier) {
    if (!identifier || identifier->empty()) return directory;
    auto escaped = HSTEscapeBundleIdentifier(*identifier);
    // Escaping changes only '/', so "." and ".." pass through it unchanged. For example,
    // identifier ".." gives back the directory itself rather than directory + "/..".
    if (!escaped || *escaped == "." || *escaped == "..") return directory;
    return directory + "/" + *escaped;
}

std::optional<std::string> HSTEscapedBundleIdentifier() {
    auto identifier = platform::Bundle::main()->bundleIdentifier();
    if (!identifier) return std::nullopt;
    return HSTEscapeBundleIdentifier(*identifier);
}

std::optional<std::string> HSTBundleVersion() {
    return infoString("CFBundleVersion");
}

std::optional<std::string> HSTBundleShortVersion() {
    return infoString("CFBundleShortVersionString");
}

std::optional<std::string> HSTBundleDisplayName() {
    if (auto name = infoString("CFBundleDisplayName")) return name;
    if (auto name = infoString("CFBundleName")) return name;
    return HSTBundleVersion();
}

bool HSTShouldCollectDeviceIdentifiers() {
    auto bundle = platform::Bundle::main();
    // The nested KitHost.ReportIdentifiers wins over the flat key even when it is false. A KitHost
    // entry without ReportIdentifiers falls through to the flat key.
    if (const auto* host = bundle->objectForInfoDictionaryKey("KitHost")) {
        if (const auto* v = host->find("ReportIdentifiers")) return v->boolValue();
    }
    if (const auto* v = bundle->objectForInfoDictionaryKey("CrashKitCollectDeviceIdentifiers")) {
        return v->boolValue();
    }
    return true;
}
