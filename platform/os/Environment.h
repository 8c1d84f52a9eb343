#pragma once
// The process environment, read where the kits were written against launch arguments and
// defaults: configuration overrides, the locale variables and the temporary directory.
//
// Thread: any; nothing is cached, every call reads the environment afresh. The process must not
// change its environment while other threads read it (setenv is not thread-safe in glibc).

#include <optional>
#include <string>

namespace platform {

// The value of the variable name, also when it is set but empty; nothing when it is unset.
std::optional<std::string> environmentValue(const std::string& name);

// The directory for short-lived files: $TMPDIR when it is an absolute path, else "/tmp".
std::string temporaryDirectory();

}  // namespace platform
