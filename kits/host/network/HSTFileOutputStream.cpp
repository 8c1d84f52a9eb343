#include "kits/host/network/HSTFileOutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

HSTFileOutputStream::~HSTFileOutputStream() {
    close();
}

bool HSTFileOutputStream::open() {
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

long HSTFileOutputStream::write(const std::uint8_t* bytes, size_t length) {
    if (fd_ < 0) return -1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd_, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

void HSTFileOutputStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
