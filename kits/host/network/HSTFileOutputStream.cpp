#include "kits/host/network/HSTFileOutputStream.h"

bool HSTFileOutputStream::open() {
    return file_.open(path_, 0600);
}

long HSTFileOutputStream::write(const std::uint8_t* bytes, size_t length) {
    return file_.write(bytes, length);
}

void HSTFileOutputStream::close() {
    file_.close();
}
