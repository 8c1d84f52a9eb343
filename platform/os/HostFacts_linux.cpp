/*
 * Reads host facts from uname, os-release, the DMI files under sysfs and /proc, and each function
 * opens its source afresh on every call. sysctlString maps BSD-style names onto these readers and
 * applies the caller's buffer length, counting a terminator.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/HostFacts.h"
#include "platform/os/Trim.h"

namespace platform {
std::optional<UnameFacts> readUname() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return UnameFacts{u.sysname, u.nodename, u.release, u.version, u.machine};
}

std::optional<std::string> osReleaseValue(const std::string& key, const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Keys are trimmed before comparing, lines without '=' are skipped, and the first matching
        // line wins.
        if (eq == std::string::npos || trim(line.substr(0, eq)) != key) continue;
        std::string value = trim(line.substr(eq + 1));
        // Only a matching pair of quotes is removed: NAME="Debian" gives Debian, while
        // NAME="Debian stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

OperatingSystemVersion operatingSystemVersion(const std::string& osReleasePath) {
    OperatingSystemVersion v;
    auto id = osReleaseValue("VERSION_ID", osReleasePath);
    if (!id) return v;
    std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::istringstream in(*id);
    std::string piece;
    for (auto* part : parts) {
        // VERSION_ID="22.04" gives 22, 4, 0. strtoll takes the leading digits of each piece, and
        // the first piece with none stops the parse while keeping the parts already read.
        if (!std::getline(in, piece, '.')) break;
        char* end = nullptr;
        const long long n = std::strtoll(piece.c_str(), &end, 10);
        if (end == piece.c_str()) break;
        *part = n;
    }
    return v;
}

std::optional<std::string> dmiValue(const std::string& name, const std::string& root) {
    // Empty names, names containing '/' and names starting with '.' are refused, so a lookup
    // cannot reach outside root.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return std::nullopt;
    std::ifstream in(root + "/" + name);
    if (!in) return std::nullopt;
    std::string value;
    std::getline(in, value);
    value = trim(value);
    if (value.empty()) return std::nullopt;
    return value;
}

std::uint64_t physicalMemoryBytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit) {
        // MemTotal is given in kB: 16384000 becomes 16777216000 bytes.
        if (key == "MemTotal:") return kb * 1024u;
    }
    return 0;
}

unsigned cpuCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Falls back to the standard library's count when sysconf fails; that count may itself be
    // zero.
    return n > 0 ? static_cast<unsigned>(n) : std::thread::hardware_concurrency();
}

std::optional<std::string> cpuBrand(const std::string& cpuinfoPath) {
    std::ifstream in(cpuinfoPath);
    std::string line;
    std::optional<std::string> hardware;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        if (value.empty()) continue;
        if (key == "model name") return value;
        // A Hardware line is kept only as a fallback: a model name anywhere later in the file
        // still wins.
        if (key == "Hardware" && !hardware) hardware = value;
    }
    return hardware;
}

bool processIsTraced(const std::string& statusPath) {
    std::ifstream in(statusPath);
    std::string line;
    const std::string key = "TracerPid:";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        // strtol skips the tab after the key: "TracerPid:\t0" gives false, and any other pid gives
        // true.
        return std::strtol(line.c_str() + key.size(), nullptr, 10) != 0;
    }
    return false;
}

std::optional<std::string> sysctlString(const std::string& name, size_t maxLength) {
    std::optional<std::string> value;
    if (name == "hw.model") {
        value = dmiValue("product_name");
    } else if (name == "hw.ncpu") {
        value = std::to_string(cpuCount());
    } else if (name == "machdep.cpu.brand_string") {
        value = cpuBrand();
    } else if (name == "hw.memsize") {
        // A memory size of 0 means unknown and yields nothing.
        if (auto bytes = physicalMemoryBytes()) value = std::to_string(bytes);
    } else if (auto u = readUname()) {
        if (name == "kern.osversion" || name == "kern.osrelease") value = u->release;
        if (name == "kern.ostype") value = u->sysname;
        if (name == "kern.hostname") value = u->nodename;
        if (name == "hw.machine") value = u->machine;
    }
    // maxLength counts the terminator: a 14-byte release fits a 15-byte buffer but not a 14-byte
    // one.
    if (!value || value->size() + 1 > maxLength) return std::nullopt;
    return value;
}

}  // namespace platform
