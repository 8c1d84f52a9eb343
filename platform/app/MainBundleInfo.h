#pragma once
// The values of the main bundle's Info.plist that the application itself reports (the kits read
// the same bundle through platform/os). The main bundle is the one platform::Bundle::main()
// names: ORVANE_BUNDLE_PATH, else the directory of the running executable.
//
// Thread: any.
#include <QString>
#include <optional>

namespace platform {

// "CFBundleShortVersionString" when the Info.plist holds it as a string; nothing otherwise.
std::optional<QString> mainBundleShortVersion();

}  // namespace platform
