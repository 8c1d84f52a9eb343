#pragma once
// A file written from start to end in pieces, as a download arrives: created (or truncated) with
// a mode when opened, every piece written whole unless the disk refuses it.
//
// An OutputFile owns its descriptor and closes it when destroyed. Thread: one writer at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or truncates path with mode (an open file stays as it is); false when it cannot.
    bool open(const std::string& path, mode_t mode);
    bool isOpen() const { return descriptor_ >= 0; }
    // The number of bytes written: all of them, fewer when the disk stopped taking them part-way,
    // or -1 when nothing could be written (or the file is not open).
    long write(const std::uint8_t* bytes, size_t length);
    // Flushes what was written to the disk; false when the disk could not keep it.
    bool sync();
    // False when the system reported that written bytes were lost (or nothing was open).
    bool close();

private:
    int descriptor_ = -1;
};

}  // namespace platform
