#pragma once
// An output stream that collects its bytes in memory.
//
// Thread: one writer at a time.

#include <string>

#include "kits/host/network/HSTOutputStream.h"

class HSTMemoryOutputStream final : public HSTOutputStream {
public:
    bool open() override { return true; }
    long write(const std::uint8_t* bytes, size_t length) override {
        data_.append(reinterpret_cast<const char*>(bytes), length);
        return static_cast<long>(length);
    }
    bool close() override { return true; }

    const std::string& data() const { return data_; }

private:
    std::string data_;
};
