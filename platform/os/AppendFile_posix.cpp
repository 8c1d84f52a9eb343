/*
 * Implements AppendFile over POSIX descriptors. open() tries an exclusive create, falls back to
 * opening the existing file and records its length. appendRecord() keeps that length as the count
 * of whole records written and uses it to cut a failed record back off with ftruncate. close()
 * releases the descriptor once, and the destructor calls it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/AppendFile.h"

namespace platform {

namespace {

void setError(std::string* error, const char* what, int code) {
    if (error) *error = std::string(what) + ": " + std::strerror(code);
}

}  // namespace

AppendFile::~AppendFile() {
    close();
}

bool AppendFile::open(const std::string& path, mode_t mode, bool* created, std::string* error) {
    // Reopening drops any descriptor already held, so one object never owns two.
    close();
    bool made = false;
    int fd = -1;
    // O_EXCL first, so that "created" is exact even when two writers race for the name.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        made = true;
    } else if (errno == EEXIST) {
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        setError(error, "open", errno);
        return false;
    }
    struct stat st {};
    // One fstat both refuses a directory and reads the starting length.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        setError(error, "open", S_ISDIR(st.st_mode) ? EISDIR : errno);
        ::close(fd);
        return false;
    }
    descriptor_ = fd;
    path_ = path;
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (created) *created = made;
    return true;
}

bool AppendFile::appendRecord(std::string_view record, std::string* error) {
    if (descriptor_ < 0) {
        if (error) *error = "not open";
        return false;
    }
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(descriptor_, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero bytes is reported as a full disk.
            const int code = n < 0 ? errno : ENOSPC;
            setError(error, "write", code);
            // Cut the fragment off: the file then ends with the last whole record.
            if (done > 0) {
                // size_ still holds the length before this call, since it grows only after a whole
                // record. When done is zero nothing reached the file, so no cut is needed.
                while (::ftruncate(descriptor_, static_cast<off_t>(size_)) != 0 &&
                       errno == EINTR) {
                }
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    size_ += record.size();
    return true;
}

bool AppendFile::isStillLinked() const {
    if (descriptor_ < 0) return false;
    struct stat opened {};
    return ::fstat(descriptor_, &opened) == 0 && opened.st_nlink > 0;
}

bool AppendFile::close(std::string* error) {
    if (descriptor_ < 0) return true;
    const int fd = descriptor_;
    // Cleared before the call, so a second close() or the destructor finds nothing to close.
    descriptor_ = -1;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) {
        setError(error, "close", errno);
        return false;
    }
    return true;
}

}  // namespace platform
