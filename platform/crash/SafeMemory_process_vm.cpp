#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/crash/SafeMemory.h"
#include "platform/crash/ScopedErrno.h"

namespace platform::crash {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free);

// Set once process_vm_readv has been refused; it will not start working later in this process.
std::atomic<bool> processVmRefused{false};
// Set once the kernel has refused MADV_POPULATE_READ (older than 5.14, or filtered), and once it
// has refused that advice through process_madvise on ourselves (older than 6.14, or filtered).
std::atomic<bool> populateRefused{false};
std::atomic<bool> selfAdviceRefused{false};
// MADV_POPULATE_READ and PIDFD_SELF, which the C library's headers may predate.
constexpr int kPopulateRead = 22;
constexpr int kPidfdSelf = -10000;
// Ranges longer than this are asked whole before page by page.
constexpr std::size_t kAskedWholeFrom = 16;

// Whether an error of an advice means the kernel refuses the advice itself: ENOSYS and EPERM
// (unknown call, or a filter), EBADF (no PIDFD_SELF), or EINVAL when a page of our own stack gets
// it too (an unknown advice; EINVAL for the range itself means device memory, which no system
// call reads). ENOMEM and EFAULT only say that a page is not readable.
template <typename Advise>
bool refused(int error, std::size_t pageSize, Advise advise) noexcept {
    if (error == ENOSYS || error == EPERM || error == EBADF) return true;
    if (error != EINVAL) return false;
    char own = 0;
    asm volatile("" : : "r"(&own) : "memory");
    const auto page = reinterpret_cast<std::uintptr_t>(&own) & ~(pageSize - 1);
    return advise(reinterpret_cast<void*>(page), pageSize) != 0;
}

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

std::size_t readablePages(const void* start, std::size_t pageSize, std::size_t pageCount) noexcept {
    if (pageCount > kReadablePagesMost) pageCount = kReadablePagesMost;
    if (pageCount == 0 || pageSize == 0) return 0;
    ScopedErrno keep;
    const char* from = static_cast<const char*>(start);
    // A long range is asked whole first: one answer for all its pages is cheaper than one a page,
    // and a range that is all readable is the common case (an image's tables).
    if (pageCount > kAskedWholeFrom && !populateRefused.load(std::memory_order_relaxed)) {
        if (::madvise(const_cast<char*>(from), pageCount * pageSize, kPopulateRead) == 0) {
            return pageCount;
        }
        if (refused(errno, pageSize, [](void* page, std::size_t size) {
                return ::madvise(page, size, kPopulateRead);
            })) {
            populateRefused.store(true, std::memory_order_relaxed);
        }
    }
    // The same advice a page at a time, in one call: the kernel stops at the first page that is
    // not readable and answers how many bytes it advised before it (Linux 6.14 on).
    if (!selfAdviceRefused.load(std::memory_order_relaxed)) {
        iovec pages[kReadablePagesMost];
        for (std::size_t i = 0; i < pageCount; ++i) {
            pages[i] = {const_cast<char*>(from + i * pageSize), pageSize};
        }
        const long advised =
            ::syscall(SYS_process_madvise, kPidfdSelf, pages, pageCount, kPopulateRead, 0);
        if (advised >= 0) return static_cast<std::size_t>(advised) / pageSize;
        if (errno == ENOMEM || errno == EFAULT) return 0;
        if (refused(errno, pageSize, [](void* page, std::size_t size) {
                iovec one{page, size};
                return static_cast<int>(
                    ::syscall(SYS_process_madvise, kPidfdSelf, &one, 1, kPopulateRead, 0));
            })) {
            selfAdviceRefused.store(true, std::memory_order_relaxed);
        }
    }
    constexpr std::size_t kProbedAtOnce = 64;
    char bytes[kProbedAtOnce];
    std::size_t readable = 0;
    while (readable < pageCount && !processVmRefused.load(std::memory_order_relaxed)) {
        std::size_t count = pageCount - readable;
        if (count > kProbedAtOnce) count = kProbedAtOnce;
        // One remote element of one byte a page: the kernel stops at the first element it
        // cannot read, so the count copied is the count of readable pages.
        iovec local{bytes, count};
        iovec remote[kProbedAtOnce];
        for (std::size_t i = 0; i < count; ++i) {
            remote[i] = {const_cast<char*>(from + (readable + i) * pageSize), 1};
        }
        ssize_t copied;
        do {
            copied = ::process_vm_readv(::getpid(), &local, 1, remote, count, 0);
        } while (copied < 0 && errno == EINTR);
        if (copied < 0 && (errno == ENOSYS || errno == EPERM)) {
            processVmRefused.store(true, std::memory_order_relaxed);
            break;
        }
        if (copied < 0) return readable;
        readable += static_cast<std::size_t>(copied);
        if (static_cast<std::size_t>(copied) < count) return readable;
    }
    while (readable < pageCount && readMemory(from + readable * pageSize, bytes, 1)) ++readable;
    return readable;
}

}  // namespace platform::crash
