#pragma once
// Reads memory of this process that may not be mapped or readable (a pointer found on a crashed
// thread's stack, a string a corrupt structure points at) without faulting a second time.
//
// The kernel does the copy (process_vm_readv on our own pid) and answers EFAULT where a plain
// load would raise SIGSEGV. Where that call is refused (ENOSYS on old kernels, EPERM under some
// seccomp profiles) the bytes are written through a pipe instead, which fails the same way.
//
// Safe in a signal handler: readMemory() and readMemoryPieces(). They do not allocate or change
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

}  // namespace platform::crash
