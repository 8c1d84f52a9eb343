/*
 * Reads values for the kits from the main bundle's info dictionary and from the host system, and
 * supplies hex, SHA-1 and UUID string helpers. Bundle values that are missing or not strings come
 * back as nothing; the install source and the device-identifier choice follow a fixed order of
 * precedence over bundle keys and a receipt file.
 */
#include "kits/host/HSTBundleAndHost.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/os/Bundle.h"
#include "platform/os/Digest.h"

namespace {

std::optional<std::string> infoString(const std::string& key) {
    const auto* v = platform::Bundle::main()->objectForInfoDictionaryKey(key);
    // A value of another type, such as a number, counts as missing.
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HSTEscapeBundleIdentifier(const std::string& identifier) {
    std::string escaped = identifier;
    // Every "/" becomes "_", so "a/b/c" gives "a_b_c"; this never answers nothing.
    std::replace(escaped.begin(), escaped.end(), '/', '_');
    return escaped;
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
    // Falls back from the display name to the bundle name, and then to the build version.
    return HSTBundleVersion();
}

bool HSTAppStoreReceiptExists() {
    // Any code below 1070 answers false without looking for the file; a minor outside 6 to 12 maps
    // to 0 and so also answers false.
    if (HSTOperatingSystemVersionCode() < 1070) return false;
    const std::string receipt = platform::Bundle::main()->path() + "/Contents/_MASReceipt/receipt";
    struct stat st {};
    return ::stat(receipt.c_str(), &st) == 0;
}

bool HSTIsSignedForDistribution() {
    const auto* v =
        platform::Bundle::main()->objectForInfoDictionaryKey("CrashKitSignedForDistribution");
    return v && v->boolValue();
}

unsigned HSTAppInstallSource() {
    // The first match wins: a receipt, then the distribution flag, otherwise development.
    if (HSTAppStoreReceiptExists()) return kHSTInstallSourceAppStore;
    if (HSTIsSignedForDistribution()) return kHSTInstallSourceSignedForDistribution;
    return kHSTInstallSourceDevelopment;
}

bool HSTShouldCollectDeviceIdentifiers() {
    auto bundle = platform::Bundle::main();
    if (const auto* host = bundle->objectForInfoDictionaryKey("KitHost")) {
        // The KitHost dictionary's ReportIdentifiers comes first; when KitHost lacks it, the
        // top-level key is tried, and with neither the answer is true.
        if (const auto* v = host->find("ReportIdentifiers")) return v->boolValue();
    }
    if (const auto* v = bundle->objectForInfoDictionaryKey("CrashKitCollectDeviceIdentifiers")) {
        return v->boolValue();
    }
    return true;
}

platform::OperatingSystemVersion HSTOperatingSystemVersion() {
    return platform::operatingSystemVersion();
}

std::int32_t HSTOperatingSystemVersionCodeForMinor(std::int64_t minor) {
    // Example: minor 9 gives 1090 and minor 10 gives 101000; the major part is never looked at.
    switch (minor) {
        case 6:
            return 1060;
        case 7:
            return 1070;
        case 8:
            return 1080;
        case 9:
            return 1090;
        case 10:
            return 101000;
        case 11:
            return 101100;
        case 12:
            return 101200;
        default:
            return 0;
    }
}

std::int32_t HSTOperatingSystemVersionCode() {
    return HSTOperatingSystemVersionCodeForMinor(HSTOperatingSystemVersion().minor);
}

std::string HSTOSDisplayVersion() {
    const auto v = HSTOperatingSystemVersion();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<std::string> HSTSysctlString(const std::string& name) {
    return platform::sysctlString(name, 128);
}

std::optional<std::string> HSTOSBuildVersion() {
    return HSTSysctlString("kern.osversion");
}

std::optional<std::string> HSTHostModel() {
    return HSTSysctlString("hw.model");
}

void HSTHexEncodeByte(std::uint8_t byte, char* output) {
    static const char kDigits[] = "0123456789abcdef";
    if (!output) return;
    // The high nibble comes first: 0x3f gives "3f".
    output[0] = kDigits[byte >> 4];
    output[1] = kDigits[byte & 0x0f];
}

void HSTHexEncodeBuffer(const void* bytes, size_t count, char* output) {
    if (!output) return;
    // output must hold 2 * count + 1 chars; zeroing it first leaves a terminated empty string even
    // for null or empty input.
    std::memset(output, 0, 2 * count + 1);
    if (!bytes || count == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) HSTHexEncodeByte(p[i], output + 2 * i);
}

std::string HSTHexStringFromData(std::string_view data) {
    // The extra byte takes the terminator HSTHexEncodeBuffer writes and is cut off afterwards.
    std::string out(2 * data.size() + 1, '\0');
    HSTHexEncodeBuffer(data.data(), data.size(), out.data());
    out.resize(2 * data.size());
    return out;
}

std::string HSTSHA1HexOfBytes(const void* bytes, std::uint32_t length) {
    // The 20-byte SHA-1 digest becomes 40 lower-case hex digits.
    const auto digest = platform::sha1(bytes, length);
    return HSTHexStringFromData(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string HSTSHA1HexOfData(std::string_view data) {
    const auto digest = platform::sha1(data.data(), data.size());
    return HSTHexStringFromData(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string HSTHexStringFromUUIDBytes(const std::uint8_t* uuid16) {
    if (!uuid16) return {};
    // Reads exactly 16 bytes from uuid16; null gives an empty string.
    return HSTHexStringFromData(std::string_view(reinterpret_cast<const char*>(uuid16), 16));
}

std::string HSTGenerateUUIDString() {
    return platform::uuidString(platform::randomUuidBytes(), true);
}

void HSTEnumerateDataByteRanges(std::string_view data, const HSTByteRangeBlock& block) {
    bool stop = false;
    // One call covering all the data at location 0; whatever the block sets in stop is ignored.
    block(data.data(), 0, data.size(), stop);
}

void HSTEnumerateDataByteRanges(const std::vector<std::string_view>& pieces,
                                const HSTByteRangeBlock& block) {
    size_t location = 0;
    bool stop = false;
    for (const auto& piece : pieces) {
        // location is the running offset: pieces of 3 and 5 bytes give calls (0, 3) and (3, 5); a
        // stop set by the block ends the loop after that piece.
        block(piece.data(), location, piece.size(), stop);
        location += piece.size();
        if (stop) return;
    }
}
