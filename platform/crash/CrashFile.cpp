/*
 * Opens, writes and closes crash-record files with raw system calls, retrying after EINTR on open
 * and write but never on close. writeAll() loops until every byte is out. CrashFile owns one
 * descriptor and keeps the errno of its last failure in error_. A moved-from object is left
 * holding -1, so only one owner ever closes the descriptor.
 */
#include "platform/crash/CrashFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/crash/ScopedErrno.h"

namespace platform::crash {

bool writeAll(int fd, const void* data, std::size_t size, int* error) noexcept {
    // write() sets errno on failure; keep restores the caller's value on every return.
    ScopedErrno keep;
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return false;
        }
        if (written == 0) {
            // No error and no progress: retrying would spin for ever.
            if (error) *error = EIO;
            return false;
        }
        next += written;
        // written is positive and at most size here, so the cast cannot wrap and size never goes
        // below zero.
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

CrashFile::~CrashFile() {
    close();
}

CrashFile::CrashFile(CrashFile&& other) noexcept : fd_(other.fd_), error_(other.error_) {
    other.fd_ = -1;
}

CrashFile& CrashFile::operator=(CrashFile&& other) noexcept {
    if (this != &other) {
        // Closing first keeps the old descriptor from leaking; the self-check stops a self-move
        // from closing its own descriptor.
        close();
        fd_ = other.fd_;
        error_ = other.error_;
        other.fd_ = -1;
    }
    return *this;
}

bool CrashFile::open(const char* path, OpenMode mode, mode_t permissions) noexcept {
    ScopedErrno keep;
    // A failed open therefore leaves the object holding nothing, with error_ naming the reason.
    close();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    switch (mode) {
        case OpenMode::CreateExclusive:
            flags |= O_EXCL;
            break;
        case OpenMode::Truncate:
            flags |= O_TRUNC;
            break;
        case OpenMode::Append:
            flags |= O_APPEND;
            break;
    }
    int fd;
    do {
        fd = ::open(path, flags, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    fd_ = fd;
    error_ = 0;
    return true;
}

bool CrashFile::write(const void* data, std::size_t size) noexcept {
    if (fd_ < 0) {
        error_ = EBADF;
        return false;
    }
    int error = 0;
    if (!writeAll(fd_, data, size, &error)) {
        error_ = error;
        return false;
    }
    return true;
}

bool CrashFile::close() noexcept {
    if (fd_ < 0) return true;
    ScopedErrno keep;
    const int fd = fd_;
    // Cleared before the call, so even a failed close leaves nothing for the destructor to close a
    // second time.
    fd_ = -1;
    if (::close(fd) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

int CrashFile::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace platform::crash
