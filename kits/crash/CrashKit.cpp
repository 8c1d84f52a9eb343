#include "kits/crash/CrashKit.h"

#include "kits/host/HSTKitRegistry.h"

namespace {

HSTKitClass makeCrashKitClass() {
    HSTKitClass kit;
    kit.name = "CrashKit";
    kit.bundleIdentifier = [] { return std::string(CrashKit::kBundleIdentifier); };
    kit.kitDisplayVersion = [] { return std::string(CrashKit::kDisplayVersion); };
    kit.kitBuildVersion = [] { return std::string(CrashKit::kBuildVersion); };
    kit.initializeIfNeeded = [] {};
    return kit;
}

}  // namespace

const HSTKitClass& CrashKit::kitClass() {
    static const HSTKitClass kit = makeCrashKitClass();
    static const HSTKitRegistrar registrar(kit);
    return kit;
}
