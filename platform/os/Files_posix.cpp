/*
 * Wraps POSIX file calls for the rest of the platform layer. Each function makes one or a few
 * system calls and, on failure, returns false, nothing or an empty list, and writes the strerror
 * text of errno into the optional error string. DirectoryLock::tryLock holds an exclusive flock on
 * a directory's descriptor until the lock object is destroyed. isDirectoryLocked probes for such a
 * lock through a descriptor of its own. The creation time and the no-replace move use statx and
 * renameat2, so those two need Linux.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/os/Files.h"
#include "platform/os/RegularFile.h"

namespace platform {
namespace {
// Every caller may pass a null error pointer; the message is then dropped.
void setError(std::string* error, int code) {
    if (error) *error = std::strerror(code);
}
}  // namespace

PathStatus pathStatus(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means some component of the path is a plain file, so the path cannot exist
        // either and both count as missing. Other failures, such as EACCES, keep their reason as
        // Unknown.
        if (errno == ENOENT || errno == ENOTDIR) return {PathKind::Missing, {}};
        return {PathKind::Unknown, std::strerror(errno)};
    }
    return {S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other, {}};
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool canOpenForReading(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, errno);
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<std::string> readFile(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, errno);
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        // A read cut short by a signal is retried. On a real error, errno is copied before close,
        // which may overwrite it.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            setError(error, code);
            return std::nullopt;
        }
        // Zero bytes means end of file; content then holds everything read.
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> readFileUpTo(const std::string& path, std::uint64_t maxBytes,
                                        std::string* error) {
    RegularFileRead read = readRegularFile(path, maxBytes);
    if (read.ok()) return std::move(read.bytes);
    // A missing file is reported with the same ENOENT text the other functions give; every other
    // outcome carries the reason readRegularFile gave.
    if (error) {
        *error =
            read.outcome == RegularFileRead::Outcome::Missing ? std::strerror(ENOENT) : read.reason;
    }
    return std::nullopt;
}

bool removeFile(const std::string& path, std::string* error) {
    // An already absent file counts as removed, so removing the same path twice succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    setError(error, errno);
    return false;
}

std::vector<std::string> listDirectory(const std::string& directory, std::string* error) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        setError(error, errno);
        return names;
    }
    // readdir returns null both at the end and on error. errno is cleared before each call, so a
    // non-zero value afterwards can only come from a failed read.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // After a failed read, the names gathered so far are still returned, sorted, together with the
    // reason.
    if (errno != 0) setError(error, errno);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::uint64_t> fileSize(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setError(error, errno);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::chrono::system_clock::time_point> fileCreationTime(const std::string& path,
                                                                      std::string* error) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) {
        setError(error, errno);
        return std::nullopt;
    }
    // Where the file system reports no birth time, statx leaves STATX_BTIME out of stx_mask and
    // the modification time is returned instead.
    const struct statx_timestamp& stamp = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

bool moveWithoutReplacing(const std::string& from, const std::string& to, std::string* error) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of overwriting an existing
    // target, with no gap between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    setError(error, errno);
    return false;
}

std::unique_ptr<DirectoryLock> DirectoryLock::tryLock(const std::string& directory,
                                                      std::string* error) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, errno);
        return nullptr;
    }
    int rc;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting; only
    // an interruption by a signal is retried.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        setError(error, errno);
        ::close(fd);
        return nullptr;
    }
    // The returned object owns fd, and its destructor closes it, which releases the lock.
    return std::unique_ptr<DirectoryLock>(new DirectoryLock(fd));
}

DirectoryLock::~DirectoryLock() {
    ::close(fd_);
}

bool isDirectoryLocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Only EWOULDBLOCK means someone holds an exclusive lock. Any other failure, like the failed
    // open above, reads as not locked.
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the shared lock just taken
    return held;
}

std::vector<std::string> listDirectoryTree(const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> entries;
    // Iteration stops at the first error without reporting it, so an unreadable subdirectory
    // yields only the entries found until then.
    for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        entries.push_back(it->path());
    }
    // std::filesystem compares paths element by element, so a directory's contents follow it
    // directly: a/b sorts before a-c.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries) paths.push_back(entry.string());
    return paths;
}

}  // namespace platform
