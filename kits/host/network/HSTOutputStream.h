#pragma once
// Where an encoder writes its bytes: memory or a file. A write may accept fewer bytes than it
// was given (a full disk); the writer decides what that means.
//
// Thread: one writer at a time.

#include <cstddef>
#include <cstdint>

class HSTOutputStream {
public:
    virtual ~HSTOutputStream() = default;
    virtual bool open() = 0;
    // The number of bytes accepted, or -1 on failure.
    virtual long write(const std::uint8_t* bytes, size_t length) = 0;
    // False when bytes the stream accepted could not be kept after all (a full disk seen only
    // when the file is flushed).
    virtual bool close() = 0;
};
