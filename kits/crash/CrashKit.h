#pragma once
// The crash kit's class as the kit host sees it: its identity (bundle identifier, display and
// build versions) and its start. Crash capture and report handling are not built yet, so the
// start does nothing beyond being known to the host.
//
// Thread: any (the descriptor is read-only and lives for the process).

#include "kits/host/HSTKit.h"

class CrashKit {
public:
    static constexpr const char* kBundleIdentifier = "com.kitvendor.crashkit.mac";
    static constexpr const char* kDisplayVersion = "3.8.3";
    static constexpr const char* kBuildVersion = "120";

    // The class object handed to KitHost::with() (registered under the name "CrashKit").
    static const HSTKitClass& kitClass();
};
