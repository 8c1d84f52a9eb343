#pragma once
// Files that must survive a crash or a full disk: the new content goes to a temporary file in the
// same directory, is flushed to disk (unless the caller says otherwise) and then renamed over the
// target, so readers see either the old file or the whole new one.
//
// Thread: any (each call works on its own temporary file).

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// How far the new content has got when a replacement returns.
enum class Durability {
    // On the disk: it survives a power cut as well as the process being killed.
    Flushed,
    // In the system's cache: it survives the process being killed (a reader never sees half a
    // file), not a power cut. For files made many times a minute, where a flush to disk each
    // would cost far more than the rest of the work.
    Cached,
};

// Replaces path with bytes, the new file created with mode. False (and the reason in *error) on
// failure; the previous file is then untouched and no temporary file is left.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         std::string* error = nullptr, Durability durability = Durability::Flushed);

// Creates path and every missing parent with mode (existing directories keep theirs).
// False (and the reason) when a component cannot be made or exists as something else.
bool createDirectories(const std::string& path, mode_t mode, std::string* error = nullptr);

// Removes a file or a whole directory tree; true when nothing is left at path.
bool removePath(const std::string& path, std::string* error = nullptr);

}  // namespace platform
