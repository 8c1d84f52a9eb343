/*
 * Thin wrappers over std::getenv that copy the value out.
 */
#include <cstdlib>

#include "platform/os/Environment.h"

namespace platform {

std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR such as "tmp" falls back to "/tmp".
    return (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
}

}  // namespace platform
