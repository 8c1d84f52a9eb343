/*
 * Each call asks the bundle and host helpers again for every field; nothing is cached between
 * calls.
 */
#include "kits/host/HSTApplicationValues.h"

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTHostFacts.h"
#include "kits/host/HSTInstallSource.h"

HSTApplicationValues HSTApplicationValues::current() {
    HSTApplicationValues v;
    v.bundleIdentifier = HSTEscapedBundleIdentifier();
    v.buildVersion = HSTBundleVersion();
    v.displayVersion = HSTBundleShortVersion();
    v.displayName = HSTBundleDisplayName();
    v.installSource = HSTAppInstallSource();
    v.hostModel = HSTHostModel();
    v.osBuildVersion = HSTOSBuildVersion();
    v.osDisplayVersion = HSTOSDisplayVersion();
    v.collectDeviceIdentifiers = HSTShouldCollectDeviceIdentifiers();
    return v;
}
