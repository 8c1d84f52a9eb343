#pragma once
// Anonymous memory mapped once at start-up and fenced with inaccessible pages, for state that a
// crash handler reads later and that a wild write of the crashing program must not reach.
//
// Safe in a signal handler: every function here (each is one raw system call). None changes
// errno; the reason of a failure comes back through the error out-parameter.
// Thread: any.

#include <cstddef>

namespace platform::crash {

// The size of a memory page; 4096 when the system will not say.
std::size_t pageSize() noexcept;

// A private, readable and writable anonymous mapping of size bytes; null when refused.
void* mapMemory(std::size_t size, int* error = nullptr) noexcept;

// Gives back a mapping made by mapMemory().
bool unmapMemory(void* address, std::size_t size, int* error = nullptr) noexcept;

// Removes all access to [address, address + size): a touch then raises SIGSEGV.
bool protectNoAccess(void* address, std::size_t size, int* error = nullptr) noexcept;

// Makes [address, address + size) read-only: a write then raises SIGSEGV.
bool protectReadOnly(void* address, std::size_t size, int* error = nullptr) noexcept;

}  // namespace platform::crash
