/*
 * Answers file-system questions with direct stat, statfs and unlink calls, keeping errno and
 * giving any error through an optional out-parameter.
 */
#include <errno.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/crash/FileSystem.h"
#include "platform/crash/ScopedErrno.h"

namespace platform::crash {

bool removeFileIfExists(const char* path, int* error) noexcept {
    ScopedErrno keep;
    if (!path) {
        if (error) *error = EINVAL;
        return false;
    }
    // A missing file counts as removed.
    if (::unlink(path) == 0 || errno == ENOENT) return true;
    if (error) *error = errno;
    return false;
}

bool fileSize(int fd, std::uint64_t* size, int* error) noexcept {
    ScopedErrno keep;
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        if (error) *error = errno;
        return false;
    }
    // A negative size is reported as 0.
    if (size) *size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

bool fileSystemSpace(const char* path, FileSystemSpace* space, int* error) noexcept {
    ScopedErrno keep;
    if (!path) {
        if (error) *error = EINVAL;
        return false;
    }
    struct statfs facts;
    int result;
    do {
        // Retried when interrupted by a signal.
        result = ::statfs(path, &facts);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (error) *error = errno;
        return false;
    }
    if (space) {
        const auto block = static_cast<std::uint64_t>(facts.f_bsize);
        // Blocks available to unprivileged users times block size, e.g. 1000 × 4096 gives
        // 4,096,000 bytes.
        space->freeBytes = block * static_cast<std::uint64_t>(facts.f_bavail);
        space->totalBytes = block * static_cast<std::uint64_t>(facts.f_blocks);
    }
    return true;
}

}  // namespace platform::crash
