#pragma once
// Writes a gzip file (RFC 1952, zlib's default level) from bytes in memory.
//
// Thread: any; each call works on its own file.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// Creates path with mode (it must not exist yet) and writes bytes into it as one gzip stream.
// False (and the reason) when the file cannot be made or a write or the close fails; a file
// that was made is then removed again, so a false answer leaves nothing at path.
bool writeGzipFile(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string* error = nullptr);

// The uncompressed content of the gzip file at path; nothing (and the reason) when it cannot be
// read or is not a whole gzip stream.
bool readGzipFile(const std::string& path, std::string* content, std::string* error = nullptr);

}  // namespace platform
