/*
 * Compresses a whole buffer in memory into one gzip stream with zlib, and only then creates the
 * file exclusively and writes the stream out. The file is removed again if writing or closing
 * fails. GzipWriter keeps one deflate state and one output string in State across calls: each
 * writeFile resets the state and refills the string, and lastWrittenStream exposes that string
 * only after a successful call. writeGzipFile uses a one-off writer, and readGzipFile inflates a
 * whole file through zlib's gz reading functions.
 */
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

struct GzipWriter::State {
    z_stream stream{};
    // False when deflateInit2 failed; writeFile then refuses every call and the destructor skips
    // deflateEnd.
    bool ready = false;
    std::string out;
    // out holds the stream of the last file written whole.
    bool written = false;
};

GzipWriter::GzipWriter(int level) : state_(std::make_unique<State>()) {
    static_assert(kDefaultLevel == Z_DEFAULT_COMPRESSION && kFastestLevel == Z_BEST_SPEED);
    // Window bits 15 + 16: a gzip wrapper (RFC 1952) around the deflate stream, as gzopen's "w";
    // memory level 8 is zlib's default.
    state_->ready =
        ::deflateInit2(&state_->stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
    if (state_->ready) ::deflateEnd(&state_->stream);
}

bool GzipWriter::writeFile(const std::string& path, std::string_view bytes, mode_t mode,
                           std::string* error) {
    z_stream& stream = state_->stream;
    // Cleared first, so any failure below leaves lastWrittenStream empty.
    state_->written = false;
    if (!state_->ready || ::deflateReset(&stream) != Z_OK) {
        setError(error, "deflate: no compressor");
        return false;
    }
    // The whole stream is made in memory first, so a file is only created for a stream that
    // could be made; the input goes in pieces because zlib counts in 32 bits.
    std::string& out = state_->out;
    out.clear();
    // Pieces of 1 GiB stay within zlib's 32-bit avail_in: a 3 GiB input goes in as three pieces,
    // the last one with Z_FINISH. An empty input makes a single pass with Z_FINISH and yields just
    // the gzip header and trailer.
    constexpr size_t kPiece = 1u << 30;
    size_t done = 0;
    int status = Z_OK;
    char buffer[64 * 1024];
    do {
        const size_t piece = std::min(kPiece, bytes.size() - done);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + done));
        stream.avail_in = static_cast<uInt>(piece);
        done += piece;
        const int flush = done == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        // Deflate runs again while it fills the whole 64 KiB buffer, since a full buffer means
        // more output may be waiting for the current input.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = ::deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                setError(error, "deflate failed");
                return false;
            }
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (done < bytes.size());
    // After Z_FINISH with room to spare, deflate answers Z_STREAM_END. Anything else means the
    // stream is incomplete, and no file is created.
    if (status != Z_STREAM_END) {
        setError(error, "deflate did not finish the stream");
        return false;
    }
    int fd = -1;
    do {
        // O_EXCL makes an existing path fail with EEXIST, so a file that was already there is
        // never overwritten or removed.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        setError(error, std::string("open: ") + std::strerror(errno));
        return false;
    }
    size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = ::write(fd, out.data() + written, out.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress is reported as ENOSPC rather than retried forever.
        if (n <= 0) {
            setError(error, std::string("write: ") + std::strerror(n < 0 ? errno : ENOSPC));
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // A close interrupted by a signal is taken as success, and the file is kept.
    if (::close(fd) != 0 && errno != EINTR) {
        setError(error, std::string("close: ") + std::strerror(errno));
        ::unlink(path.c_str());
        return false;
    }
    state_->written = true;
    return true;
}

std::string_view GzipWriter::lastWrittenStream() const {
    return state_->written ? std::string_view(state_->out) : std::string_view();
}

bool writeGzipFile(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string* error) {
    // A fresh writer per call pays zlib's set-up and teardown each time.
    return GzipWriter().writeFile(path, bytes, mode, error);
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
    // gzclose's result is checked after the read loop because a stream cut short can show up there
    // even when every gzread succeeded.
    if (ok && ::gzclose(file) != Z_OK) {
        setError(error, "truncated or damaged gzip stream");
        ok = false;
    } else if (!ok) {
        ::gzclose(file);
    }
    // content is replaced only on success and left untouched on failure.
    if (ok && content) *content = std::move(out);
    return ok;
}

}  // namespace platform
