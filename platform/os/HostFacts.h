#pragma once
// Facts about the machine and the running system, read from uname(2), /etc/os-release,
// /sys/class/dmi/id and /proc. They stand where the kits were written against sysctl and Gestalt.
//
// Thread: any; nothing is cached, every call reads afresh. Missing facts are empty, never made up.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct OperatingSystemVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
};

struct UnameFacts {
    std::string sysname, nodename, release, version, machine;
};

std::optional<UnameFacts> readUname();

// A KEY=value entry of an os-release file (quotes removed); nothing when absent.
std::optional<std::string> osReleaseValue(const std::string& key,
                                          const std::string& path = "/etc/os-release");

// VERSION_ID of /etc/os-release read as up to three dotted numbers ("12" is 12.0.0); all zero when
// there is none (as on a rolling release).
OperatingSystemVersion operatingSystemVersion(const std::string& osReleasePath = "/etc/os-release");

// One value of /sys/class/dmi/id (product_name, sys_vendor, ...), trimmed; nothing when the
// machine does not publish it or the name is not a plain file name.
std::optional<std::string> dmiValue(const std::string& name,
                                    const std::string& root = "/sys/class/dmi/id");

// The sysctl names the kits ask for, answered from the sources above:
// kern.osversion and kern.osrelease (kernel release), kern.ostype, kern.hostname, hw.machine,
// hw.model (DMI product name), hw.ncpu, hw.memsize, machdep.cpu.brand_string (cpuBrand()). Nothing
// for other names, for a missing fact and for a value longer than maxLength bytes (the size of the
// caller's buffer, terminator included).
std::optional<std::string> sysctlString(const std::string& name, size_t maxLength = 128);

// The processor's name: the first "model name" of /proc/cpuinfo (or, where the kernel publishes
// none, as on some ARM machines, its "Hardware" line); nothing when neither is there.
std::optional<std::string> cpuBrand(const std::string& cpuinfoPath = "/proc/cpuinfo");

// Whether a debugger (any tracer) is attached to this process: a non-zero TracerPid in
// /proc/self/status.
bool processIsTraced(const std::string& statusPath = "/proc/self/status");

std::uint64_t physicalMemoryBytes();  // MemTotal of /proc/meminfo, 0 when unknown
unsigned cpuCount();

}  // namespace platform
