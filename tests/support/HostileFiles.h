#pragma once
// What another user, or a damaged disk, can leave in the kits' folders under the name of a file
// the kits read back: a symbolic link to /dev/zero (reads never end), a FIFO (opening it waits
// for a writer) and a sparse file of 300 MB (costs nothing on disk, everything in memory).
// Thread: one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

enum class HostileFile { LinkToDevZero, Fifo, Sparse300MB };

inline const char* hostileFileName(HostileFile kind) {
    switch (kind) {
        case HostileFile::LinkToDevZero:
            return "a symbolic link to /dev/zero";
        case HostileFile::Fifo:
            return "a FIFO";
        case HostileFile::Sparse300MB:
            return "a sparse file of 300 MB";
    }
    return "?";
}

inline const std::vector<HostileFile>& allHostileFiles() {
    static const std::vector<HostileFile> kinds = {HostileFile::LinkToDevZero, HostileFile::Fifo,
                                                   HostileFile::Sparse300MB};
    return kinds;
}

// Makes one at path; false when the system refused.
inline bool makeHostileFile(HostileFile kind, const std::string& path) {
    switch (kind) {
        case HostileFile::LinkToDevZero:
            return ::symlink("/dev/zero", path.c_str()) == 0;
        case HostileFile::Fifo:
            return ::mkfifo(path.c_str(), 0600) == 0;
        case HostileFile::Sparse300MB: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            const bool sized = ::ftruncate(fd, off_t{300} << 20) == 0;
            ::close(fd);
            return sized;
        }
    }
    return false;
}

}  // namespace testsupport
