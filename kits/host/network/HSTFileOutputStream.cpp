/*
 * Writes bytes to a file created with mode 0600 and syncs it to the disk before closing.
 */
#include "kits/host/network/HSTFileOutputStream.h"

bool HSTFileOutputStream::open() {
    return file_.open(path_, 0600);
}

long HSTFileOutputStream::write(const std::uint8_t* bytes, size_t length) {
    return file_.write(bytes, length);
}

bool HSTFileOutputStream::close() {
    if (!file_.isOpen()) return false;
    const bool synced = file_.sync();
    // close() runs even when the sync failed, and success needs both to succeed.
    return file_.close() && synced;
}
