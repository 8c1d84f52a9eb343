#pragma once
// An output stream into a file, created (or truncated) 0600 when opened and flushed to the disk
// when closed, so that a body whose close succeeded is on the disk whole.
//
// Thread: one writer at a time.

#include <string>

#include "kits/host/network/HSTOutputStream.h"
#include "platform/os/OutputFile.h"

class HSTFileOutputStream final : public HSTOutputStream {
public:
    explicit HSTFileOutputStream(std::string path) : path_(std::move(path)) {}
    ~HSTFileOutputStream() override = default;
    HSTFileOutputStream(const HSTFileOutputStream&) = delete;
    HSTFileOutputStream& operator=(const HSTFileOutputStream&) = delete;

    bool open() override;
    long write(const std::uint8_t* bytes, size_t length) override;
    bool close() override;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    platform::OutputFile file_;
};
