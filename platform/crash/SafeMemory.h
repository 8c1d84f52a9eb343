#pragma once
// Reads memory of this process that may not be mapped or readable (a pointer found on a crashed
// thread's stack, a string a corrupt structure points at) without faulting a second time.
//
// The kernel does the copy (process_vm_readv on our own pid) and answers EFAULT where a plain
// load would raise SIGSEGV. Where that call is refused (ENOSYS on old kernels, EPERM under some
// seccomp profiles) the bytes are written through a pipe instead, which fails the same way.
//
// Safe in a signal handler: readMemory(), readMemoryPieces() and readablePages(). They do not allocate or change
// errno; the pipe path needs two free descriptors and answers false without them.
// Thread: any.

#include <cstddef>

namespace platform::crash {

// Copies size bytes at source to destination. True only when every byte was readable;
// destination may then hold part of the bytes. Zero bytes always succeed.
bool readMemory(const void* source, void* destination, std::size_t size) noexcept;

// Reads count consecutive pieces of pieceSize bytes from source into destinations[i] with one
// system call where it can, stopping at the first piece that is not wholly readable. Answers
// how many pieces, from the first, were read whole (0 when the first was not).
std::size_t readMemoryPieces(const void* source, std::size_t pieceSize, void* const* destinations,
                             std::size_t count) noexcept;

// How many whole pages, from start (page-aligned) on and at most pageCount, can be read now by a
// plain load, with one system call where the kernel offers one: MADV_POPULATE_READ, which checks
// every page as a load would (unmapped, PROT_NONE, past the end of its file: not readable), over
// the whole range, or a page at a time through process_madvise on ourselves, which stops at the
// first page that is not readable; without them, one byte of each page is copied through
// process_vm_readv, which stops the same way. Reads as much as loads of those pages would: a
// file's page not in memory is read in. The answer holds until the process changes its mappings.
inline constexpr std::size_t kReadablePagesMost = 256;
std::size_t readablePages(const void* start, std::size_t pageSize, std::size_t pageCount) noexcept;

}  // namespace platform::crash
