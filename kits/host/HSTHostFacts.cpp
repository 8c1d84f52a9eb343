/*
 * Reads the host's system version, kernel build and machine model afresh on each call through the
 * platform layer, and turns the minor version into the fixed code table the kit service uses.
 */
#include "kits/host/HSTHostFacts.h"

platform::OperatingSystemVersion HSTOperatingSystemVersion() {
    return platform::operatingSystemVersion();
}

// Only minors 6 to 12 have codes: minor 10 gives 101000, while minor 5 or 13 falls through to 0.
std::int32_t HSTOperatingSystemVersionCodeForMinor(std::int64_t minor) {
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
    // The major version is not consulted, so two versions with the same minor get the same code.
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
