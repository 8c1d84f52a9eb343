#pragma once
// Small helpers shared by the crash-time modules: reading memory that may not be there, hex
// encoding, copying strings into the crash context's memory, removing files and naming errors.
//
// Runs during a crash: every function. No allocation from the heap, no lock, errno untouched.
// Thread: any.

#include <cstddef>
#include <cstdint>

// The first page is never mapped: a pointer below 4096 is treated like null everywhere.
inline bool CRKIsValidPointer(const void* pointer) noexcept {
    return reinterpret_cast<std::uintptr_t>(pointer) >= 4096;
}

// Copies length bytes at source; false (without touching the kernel) for a source below 4096,
// and false when any byte is unreadable, instead of faulting.
bool CRKReadMemory(const void* source, void* destination, std::size_t length) noexcept;

// Probes that a NUL-terminated string at address is readable, a byte at a time, up to the NUL or
// maximumLength bytes. A zero length, or a range that would wrap, succeeds without reading.
// Stores address in outAddress on success.
bool CRKReadMemoryChecked(const void* address, const void** outAddress,
                          std::size_t maximumLength) noexcept;

// Two lower-case hexadecimal digits of byte into output (no terminator); nothing for null.
void CRKHexEncodeByte(std::uint8_t byte, char* output) noexcept;
// Two digits per byte into output (2 x count + 1 bytes), always NUL-terminated; nothing for a
// null output, an empty string for no input.
void CRKHexEncodeBuffer(const void* bytes, std::size_t count, char* output) noexcept;

// A copy of s in the crash context's protected region; null for null, and null (logged) when
// the context or its room is gone.
char* CRKAllocatorDuplicateString(const char* s) noexcept;

// Removes path; true when it is gone, also when it never existed.
bool CRKUnlinkIfExists(const char* path) noexcept;

// The text of an errno value met while installing or running the handlers; "Unknown error" for
// the others. strerror() may allocate for unknown numbers and is not async-signal-safe.
const char* CRKErrorText(int error) noexcept;
