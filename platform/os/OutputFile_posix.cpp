/*
 * Writes a file through a raw descriptor, retrying calls that a signal interrupted, and treats a
 * failed close as lost data only when close did not report EINTR.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/OutputFile.h"

namespace platform {

OutputFile::~OutputFile() {
    close();
}

bool OutputFile::open(const std::string& path, mode_t mode) {
    // An open file stays as it is: a second call with another path still returns true and writes
    // go to the first file.
    if (descriptor_ >= 0) return true;
    descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    return descriptor_ >= 0;
}

long OutputFile::write(const std::uint8_t* bytes, size_t length) {
    if (descriptor_ < 0) return -1;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(descriptor_, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already written are reported rather than discarded, so -1 means none reached
            // the file.
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool OutputFile::sync() {
    if (descriptor_ < 0) return false;
    int rc;
    do {
        rc = ::fsync(descriptor_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool OutputFile::close() {
    if (descriptor_ < 0) return false;
    // The descriptor is gone whatever close answers; EINTR does not mean the data was lost.
    const bool closed = ::close(descriptor_) == 0 || errno == EINTR;
    descriptor_ = -1;
    return closed;
}

}  // namespace platform
