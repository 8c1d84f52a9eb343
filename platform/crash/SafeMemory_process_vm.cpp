#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash/SafeMemory.h"
#include "platform/crash/ScopedErrno.h"

namespace platform::crash {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free);

// Set once process_vm_readv has been refused; it will not start working later in this process.
std::atomic<bool> processVmRefused{false};

enum class Outcome { Copied, Unreadable, Refused };

Outcome readWithProcessVm(const void* source, void* destination, std::size_t size) noexcept {
    iovec local{destination, size};
    // The remote side is only read; the kernel's structure is simply not const.
    iovec remote{const_cast<void*>(source), size};
    ssize_t copied;
    do {
        copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    } while (copied < 0 && errno == EINTR);
    if (copied < 0)
        return errno == ENOSYS || errno == EPERM ? Outcome::Refused : Outcome::Unreadable;
    return static_cast<std::size_t>(copied) == size ? Outcome::Copied : Outcome::Unreadable;
}

// write() copies from our memory in the kernel, which answers EFAULT for an unreadable source.
// The pipe is non-blocking and each piece at most PIPE_BUF, so a piece goes in whole or not at
// all and nothing here can block.
bool readThroughPipe(const void* source, void* destination, std::size_t size) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const char* from = static_cast<const char*>(source);
    char* to = static_cast<char*>(destination);
    bool readable = true;
    while (size > 0 && readable) {
        const std::size_t piece = size < PIPE_BUF ? size : PIPE_BUF;
        ssize_t written;
        do {
            written = ::write(ends[1], from, piece);
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(piece)) {
            readable = false;
            break;
        }
        ssize_t got;
        do {
            got = ::read(ends[0], to, piece);
        } while (got < 0 && errno == EINTR);
        readable = got == written;
        from += piece;
        to += piece;
        size -= piece;
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return readable;
}

}  // namespace

bool readMemory(const void* source, void* destination, std::size_t size) noexcept {
    if (size == 0) return true;
    ScopedErrno keep;
    if (!processVmRefused.load(std::memory_order_relaxed)) {
        switch (readWithProcessVm(source, destination, size)) {
            case Outcome::Copied:
                return true;
            case Outcome::Unreadable:
                return false;
            case Outcome::Refused:
                processVmRefused.store(true, std::memory_order_relaxed);
                break;
        }
    }
    return readThroughPipe(source, destination, size);
}

std::size_t readMemoryPieces(const void* source, std::size_t pieceSize, void* const* destinations,
                             std::size_t count) noexcept {
    constexpr std::size_t kMostPieces = 16;
    if (count > kMostPieces) count = kMostPieces;
    if (count == 0 || pieceSize == 0) return 0;
    const char* from = static_cast<const char*>(source);
    if (!processVmRefused.load(std::memory_order_relaxed)) {
        ScopedErrno keep;
        // One remote element a piece: the kernel stops a transfer at the first element it cannot
        // read whole, so the count copied says which pieces are good.
        iovec local[kMostPieces];
        iovec remote[kMostPieces];
        for (std::size_t i = 0; i < count; ++i) {
            local[i] = {destinations[i], pieceSize};
            remote[i] = {const_cast<char*>(from + i * pieceSize), pieceSize};
        }
        ssize_t copied;
        do {
            copied = ::process_vm_readv(::getpid(), local, count, remote, count, 0);
        } while (copied < 0 && errno == EINTR);
        if (copied >= 0) return static_cast<std::size_t>(copied) / pieceSize;
        if (errno != ENOSYS && errno != EPERM) return 0;
        processVmRefused.store(true, std::memory_order_relaxed);
    }
    std::size_t read = 0;
    while (read < count && readMemory(from + read * pieceSize, destinations[read], pieceSize)) {
        ++read;
    }
    return read;
}

}  // namespace platform::crash
