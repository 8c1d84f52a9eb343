/*
 * Classifies how the host app was distributed, checking a store receipt in the main bundle first,
 * then the CrashKitSignedForDistribution Info.plist flag, and otherwise falling back to
 * development.
 */
#include "kits/host/HSTInstallSource.h"

#include <string>

#include "kits/host/HSTHostFacts.h"
#include "platform/os/Bundle.h"
#include "platform/os/Files.h"

bool HSTAppStoreReceiptExists() {
    // A code below 1070 answers false without touching the file system.
    if (HSTOperatingSystemVersionCode() < 1070) return false;
    const std::string receipt = platform::Bundle::main()->path() + "/Contents/_MASReceipt/receipt";
    return platform::pathExists(receipt);
}

bool HSTIsSignedForDistribution() {
    const auto* v =
        platform::Bundle::main()->objectForInfoDictionaryKey("CrashKitSignedForDistribution");
    // A missing key counts as not signed.
    return v && v->boolValue();
}

unsigned HSTAppInstallSource() {
    if (HSTAppStoreReceiptExists()) return kHSTInstallSourceAppStore;
    if (HSTIsSignedForDistribution()) return kHSTInstallSourceSignedForDistribution;
    return kHSTInstallSourceDevelopment;
}
