#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/os/RegularFile.h"

namespace platform {
namespace {

enum class Span { Whole, Head, Tail };

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

RegularFileRead read(const std::string& path, Span span, std::uint64_t limit) {
    RegularFileRead result;
    const auto give = [&result](RegularFileRead::Outcome outcome, std::string reason) {
        result.outcome = outcome;
        result.reason = std::move(reason);
        result.bytes.clear();
        return result;
    };
    // O_NOFOLLOW: a link in the file's place is refused before whatever it points at is opened
    // (opening some devices does something by itself). O_NONBLOCK: a FIFO is opened at once, to
    // be refused below, instead of waiting for a writer that never comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) return give(RegularFileRead::Outcome::Missing, {});
        if (code == ELOOP) return give(RegularFileRead::Outcome::Refused, "a symbolic link");
        // A socket cannot be opened at all.
        if (code == ENXIO) return give(RegularFileRead::Outcome::Refused, "not a regular file");
        return give(RegularFileRead::Outcome::Failed, std::strerror(code));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return give(RegularFileRead::Outcome::Failed, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return give(RegularFileRead::Outcome::Refused, kindOf(st.st_mode));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    result.fileSize = size;
    const auto tooLarge = [&] {
        return give(RegularFileRead::Outcome::Refused, "the file is larger than " +
                                                           std::to_string(limit) + " bytes (" +
                                                           std::to_string(size) + ")");
    };
    if (span == Span::Whole && size > limit) return tooLarge();
    std::uint64_t offset = span == Span::Tail && size > limit ? size - limit : 0;
    result.bytes.reserve(static_cast<size_t>(std::min(limit, size)));
    char buffer[16384];
    for (;;) {
        // A whole-file read asks for one byte more than it may keep, to see a file that grew
        // while it was read; saturated, so that the largest cap there is does not wrap to none.
        std::uint64_t room = limit - result.bytes.size();
        if (span == Span::Whole && room != UINT64_MAX) ++room;
        if (room == 0) break;
        const size_t ask = static_cast<size_t>(std::min<std::uint64_t>(room, sizeof buffer));
        const ssize_t n = ::pread(fd, buffer, ask, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return give(RegularFileRead::Outcome::Failed, std::strerror(errno));
        }
        if (n == 0) break;
        if (span == Span::Whole && result.bytes.size() + static_cast<size_t>(n) > limit) {
            return tooLarge();
        }
        result.bytes.append(buffer, static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    result.outcome = RegularFileRead::Outcome::Read;
    return result;
}

}  // namespace

RegularFileRead readRegularFile(const std::string& path, std::uint64_t maxBytes) {
    return read(path, Span::Whole, maxBytes);
}

RegularFileRead readRegularFileHead(const std::string& path, std::uint64_t count) {
    return read(path, Span::Head, count);
}

RegularFileRead readRegularFileTail(const std::string& path, std::uint64_t count) {
    return read(path, Span::Tail, count);
}

}  // namespace platform
