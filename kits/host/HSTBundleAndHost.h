#pragma once
// Free functions that describe the host application and the machine to every other part of the
// kits: the main bundle's identifier and versions, the install source, whether device
// identifiers may be reported, the operating-system version, the machine model, lower-case hex,
// SHA-1 as hex text, byte-range enumeration and fresh UUID strings.
//
// They hold no state and take no locks; the main bundle is read on every call. Thread: any.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/HostFacts.h"

// Install source codes.
constexpr unsigned kHSTInstallSourceDevelopment = 1;
constexpr unsigned kHSTInstallSourceSignedForDistribution = 3;
constexpr unsigned kHSTInstallSourceAppStore = 4;

// The main bundle identifier with every "/" replaced by "_"; nothing without an identifier.
std::optional<std::string> HSTEscapedBundleIdentifier();
std::optional<std::string> HSTEscapeBundleIdentifier(const std::string& identifier);
std::optional<std::string> HSTBundleVersion();
std::optional<std::string> HSTBundleShortVersion();
// "CFBundleDisplayName", else "CFBundleName", else HSTBundleVersion().
std::optional<std::string> HSTBundleDisplayName();

bool HSTAppStoreReceiptExists();
bool HSTIsSignedForDistribution();
unsigned HSTAppInstallSource();
bool HSTShouldCollectDeviceIdentifiers();

platform::OperatingSystemVersion HSTOperatingSystemVersion();
// The code of the fixed table, looked up by the minor version alone.
std::int32_t HSTOperatingSystemVersionCode();
std::int32_t HSTOperatingSystemVersionCodeForMinor(std::int64_t minor);
std::string HSTOSDisplayVersion();
std::optional<std::string> HSTSysctlString(const std::string& name);
std::optional<std::string> HSTOSBuildVersion();
std::optional<std::string> HSTHostModel();

void HSTHexEncodeByte(std::uint8_t byte, char* output);
// Writes 2n digits and a terminator into output (2n+1 characters).
void HSTHexEncodeBuffer(const void* bytes, size_t count, char* output);
std::string HSTHexStringFromData(std::string_view data);
std::string HSTSHA1HexOfBytes(const void* bytes, std::uint32_t length);
std::string HSTSHA1HexOfData(std::string_view data);
std::string HSTHexStringFromUUIDBytes(const std::uint8_t* uuid16);
// A new random UUID: 36 characters, upper-case, 8-4-4-4-12.
std::string HSTGenerateUUIDString();

// Calls block once per contiguous piece of data with the piece's bytes, its location within the
// whole and its length; the block may set stop to end early. A single buffer is one piece (also
// when it is empty).
using HSTByteRangeBlock =
    std::function<void(const void* bytes, size_t location, size_t length, bool& stop)>;
void HSTEnumerateDataByteRanges(std::string_view data, const HSTByteRangeBlock& block);
void HSTEnumerateDataByteRanges(const std::vector<std::string_view>& pieces,
                                const HSTByteRangeBlock& block);
