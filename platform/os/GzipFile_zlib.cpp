#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/GzipFile.h"

namespace platform {

namespace {

void setError(std::string* error, const std::string& what) {
    if (error) *error = what;
}

}  // namespace

bool writeGzipFile(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string* error) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        setError(error, std::string("open: ") + std::strerror(errno));
        return false;
    }
    gzFile file = ::gzdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(path.c_str());
        setError(error, "gzdopen failed");
        return false;
    }
    bool ok = true;
    size_t done = 0;
    // gzwrite takes an unsigned count: large inputs go in pieces.
    constexpr size_t kPiece = 1u << 30;
    while (ok && done < bytes.size()) {
        const auto piece = static_cast<unsigned>(std::min(kPiece, bytes.size() - done));
        const int written = ::gzwrite(file, bytes.data() + done, piece);
        if (written <= 0 || static_cast<unsigned>(written) != piece) {
            int code = 0;
            const char* message = ::gzerror(file, &code);
            setError(error, std::string("gzwrite: ") + (message ? message : "failed"));
            ok = false;
            break;
        }
        done += piece;
    }
    const int closed = ::gzclose(file);
    if (ok && closed != Z_OK) {
        setError(error, "gzclose failed (" + std::to_string(closed) + ")");
        ok = false;
    }
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool readGzipFile(const std::string& path, std::string* content, std::string* error) {
    gzFile file = ::gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        setError(error, std::string("gzopen: ") + std::strerror(errno));
        return false;
    }
    std::string out;
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        const int n = ::gzread(file, buffer, sizeof buffer);
        if (n < 0) {
            int code = 0;
            const char* message = ::gzerror(file, &code);
            setError(error, std::string("gzread: ") + (message ? message : "failed"));
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    if (ok && ::gzclose(file) != Z_OK) {
        setError(error, "truncated or damaged gzip stream");
        ok = false;
    } else if (!ok) {
        ::gzclose(file);
    }
    if (ok && content) *content = std::move(out);
    return ok;
}

}  // namespace platform
