#pragma once
// What the main bundle's Info.plist says about the host application, as the kits report it: the
// bundle identifier (escaped for use as one path component), the versions, the display name and
// whether device identifiers may be reported.
//
// No state and no locks; the main bundle is read on every call. Thread: any.

#include <optional>
#include <string>

// The main bundle identifier with every "/" replaced by "_"; nothing without an identifier.
std::optional<std::string> HSTEscapedBundleIdentifier();
std::optional<std::string> HSTEscapeBundleIdentifier(const std::string& identifier);
// directory + "/" + the escaped identifier: the one way a bundle identifier becomes a path
// component. The identifier comes from the bundle's Info.plist, so one that escapes to "." or ".."
// (and would name the directory itself or its parent) adds nothing, as no identifier does.
std::string HSTPathAppendingBundleIdentifier(const std::string& directory,
                                             const std::optional<std::string>& identifier);
std::optional<std::string> HSTBundleVersion();
std::optional<std::string> HSTBundleShortVersion();
// "CFBundleDisplayName", else "CFBundleName", else HSTBundleVersion().
std::optional<std::string> HSTBundleDisplayName();

// Info.plist KitHost.ReportIdentifiers, else CrashKitCollectDeviceIdentifiers, else true.
bool HSTShouldCollectDeviceIdentifiers();
