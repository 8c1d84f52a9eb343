#pragma once
// The user's per-application directories, the Linux counterparts of the caches and application
// support folders: $XDG_CACHE_HOME (else ~/.cache) and $XDG_DATA_HOME (else ~/.local/share).
// A relative XDG value is ignored, as the base-directory rules say. Tests point the variables at
// a temporary folder.
//
// Thread: any; read from the environment on every call.

#include <string>

namespace platform {

std::string userCachesDirectory();
std::string userApplicationSupportDirectory();
// The home directory: $HOME, else the password database, else "/tmp".
std::string userHomeDirectory();

}  // namespace platform
