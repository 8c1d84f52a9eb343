#pragma once
// File-system facts and removals needed while recording a crash.
//
// Safe in a signal handler: every function here (raw system calls, no stdio: glibc's statvfs()
// may read /proc/mounts through stdio, so the space query uses statfs() directly). None changes
// errno; a reason comes back through the error out-parameter.
// Thread: any.

#include <cstdint>

namespace platform::crash {

// Removes the file at path. True when it is gone, including when there was none to begin with.
bool removeFileIfExists(const char* path, int* error = nullptr) noexcept;

// The size of the file open on fd.
bool fileSize(int fd, std::uint64_t* size, int* error = nullptr) noexcept;

struct FileSystemSpace {
    std::uint64_t freeBytes = 0;  // available to an unprivileged user
    std::uint64_t totalBytes = 0;
};

// Space of the file system that holds path.
bool fileSystemSpace(const char* path, FileSystemSpace* space, int* error = nullptr) noexcept;

}  // namespace platform::crash
