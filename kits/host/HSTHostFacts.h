#pragma once
// The machine and its operating system as the kits report them: the system version (also as the
// code of the fixed table the kit service knows), its display text, the kernel build and the
// machine model, and sysctl-style lookups.
//
// No state and no locks; every call reads afresh through platform/os/HostFacts.h. Thread: any.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/os/HostFacts.h"

platform::OperatingSystemVersion HSTOperatingSystemVersion();
// The code of the fixed table, looked up by the minor version alone.
std::int32_t HSTOperatingSystemVersionCode();
std::int32_t HSTOperatingSystemVersionCodeForMinor(std::int64_t minor);
std::string HSTOSDisplayVersion();
std::optional<std::string> HSTSysctlString(const std::string& name);
std::optional<std::string> HSTOSBuildVersion();
std::optional<std::string> HSTHostModel();
