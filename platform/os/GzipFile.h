#pragma once
// Writes a gzip file (RFC 1952, zlib's default level) from bytes in memory.
//
// Thread: any for the functions; a GzipWriter writes one file at a time.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A compressor kept from one file to the next. zlib's state is about a quarter of a megabyte:
// made afresh for each small file, allocating it, clearing it and handing it back to the system
// costs several times the compression itself, so a writer of many files keeps one and resets it.
class GzipWriter {
public:
    // zlib's levels: its default (6), and the fastest, which on an events log takes about 60 %
    // of the default's time for output a few per cent larger.
    static constexpr int kDefaultLevel = -1;
    static constexpr int kFastestLevel = 1;

    explicit GzipWriter(int level = kDefaultLevel);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // As writeGzipFile below.
    bool writeFile(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string* error = nullptr);
    // The stream the last writeFile that returned true put in its file, until the next
    // writeFile: a caller that goes on to use the file's bytes needs not read them back.
    // Empty before the first such call and after a call that failed.
    std::string_view lastWrittenStream() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Creates path with mode (it must not exist yet) and writes bytes into it as one gzip stream.
// False (and the reason) when the file cannot be made or a write or the close fails; a file
// that was made is then removed again, so a false answer leaves nothing at path.
bool writeGzipFile(const std::string& path, std::string_view bytes, mode_t mode,
                   std::string* error = nullptr);

// The uncompressed content of the gzip file at path; nothing (and the reason) when it cannot be
// read or is not a whole gzip stream.
bool readGzipFile(const std::string& path, std::string* content, std::string* error = nullptr);

}  // namespace platform
