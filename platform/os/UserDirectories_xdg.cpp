/*
 * Resolves the home, cache and data directories from the environment on each call, falling back to
 * the password database and then to paths under home.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/UserDirectories.h"

namespace platform {
namespace {
std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty or relative values all give an empty string, which callers treat as absent.
    if (!v || v[0] != '/') return {};
    return v;
}
}  // namespace

std::string userHomeDirectory() {
    if (auto home = absoluteEnv("HOME"); !home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        return pw->pw_dir;
    }
    return "/tmp";
}

std::string userCachesDirectory() {
    if (auto v = absoluteEnv("XDG_CACHE_HOME"); !v.empty()) return v;
    return userHomeDirectory() + "/.cache";
}

std::string userApplicationSupportDirectory() {
    if (auto v = absoluteEnv("XDG_DATA_HOME"); !v.empty()) return v;
    return userHomeDirectory() + "/.local/share";
}

}  // namespace platform
