#include "platform/crash/CrashLog.h"

#include <errno.h>
#include <string.h>
#include <sys/uio.h>

#include "platform/crash/ScopedErrno.h"

namespace platform::crash {
namespace {

// Sets a piece of the line; the structure wants a non-const pointer though writev only reads.
void setPiece(iovec& piece, const char* s) noexcept {
    if (!s) s = "(null)";
    piece.iov_base = const_cast<char*>(s);
    piece.iov_len = strlen(s);
}

bool writeLine(int fd, iovec* pieces, int count) noexcept {
    ScopedErrno keep;
    while (count > 0) {
        const ssize_t written = ::writev(fd, pieces, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        // Skip what went out and go on from the middle of the piece it stopped in.
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

bool logLine(int fd, const char* line) noexcept {
    iovec pieces[2];
    setPiece(pieces[0], line);
    setPiece(pieces[1], "\n");
    return writeLine(fd, pieces, 2);
}

bool logLine(int fd, const char* prefix, const char* message) noexcept {
    iovec pieces[3];
    setPiece(pieces[0], prefix);
    setPiece(pieces[1], message);
    setPiece(pieces[2], "\n");
    return writeLine(fd, pieces, 3);
}

}  // namespace platform::crash
