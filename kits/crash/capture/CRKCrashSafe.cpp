/*
 * Checks every pointer and memory range before the platform layer touches it, so crash-time
 * callers get false or null instead of a fault. String probing, hex encoding and the errno table
 * all work without heap memory. Copied strings go into the crash context's allocator.
 */
#include "kits/crash/capture/CRKCrashSafe.h"

#include <cerrno>
#include <cstring>

#include "kits/crash/capture/CRKAllocator.h"
#include "kits/crash/capture/CRKContext.h"
#include "platform/crash/FileSystem.h"
#include "platform/crash/SafeMemory.h"

bool CRKReadMemory(const void* source, void* destination, std::size_t length) noexcept {
    // The below-4096 test applies only to the source; the destination is checked only for null.
    if (!CRKIsValidPointer(source) || !destination) return false;
    return platform::crash::readMemory(source, destination, length);
}

bool CRKReadMemoryChecked(const void* address, const void** outAddress,
                          std::size_t maximumLength) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    if (start + maximumLength > start) {
        const auto end = start + maximumLength;
        // Example: a string at 0x5000 whose third byte is NUL reads three bytes and stops, however
        // large maximumLength is.
        for (std::uintptr_t next = start; next < end; ++next) {
            char byte = 0;
            // Reading one byte at a time means a string that ends just before an unmapped page
            // still passes; a single read of the whole range would fail on the unmapped tail.
            if (!CRKReadMemory(reinterpret_cast<const void*>(next), &byte, 1)) return false;
            if (byte == '\0') break;
        }
    }
    // On failure outAddress is left untouched.
    if (outAddress) *outAddress = address;
    return true;
}

void CRKHexEncodeByte(std::uint8_t byte, char* output) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (!output) return;
    // Example: 0xA7 gives '7' from the table for the high nibble 0xa... that is, "a" then "7", so
    // the output is "a7".
    output[0] = kDigits[byte >> 4];
    output[1] = kDigits[byte & 0xf];
}

void CRKHexEncodeBuffer(const void* bytes, std::size_t count, char* output) noexcept {
    if (!output) return;
    if (!bytes) count = 0;
    // Zeroing all 2 x count + 1 bytes first puts the terminator in place before any digit is
    // written, so the output is also terminated when count is zero.
    memset(output, 0, 2 * count + 1);
    const auto* next = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) CRKHexEncodeByte(next[i], output + 2 * i);
}

char* CRKAllocatorDuplicateString(const char* s) noexcept {
    if (!CRKIsValidPointer(s)) return nullptr;
    // s must be a readable, NUL-terminated string; the below-4096 test is its only guard, and
    // strlen reads it directly.
    const std::size_t size = strlen(s) + 1;
    auto* copy = static_cast<char*>(
        CRKAllocatorSafeAllocate(CRKContextGetAllocator(), size, CRKAllocationTypeReadOnly));
    if (copy) memcpy(copy, s, size);
    return copy;
}

bool CRKUnlinkIfExists(const char* path) noexcept {
    if (!CRKIsValidPointer(path)) return false;
    return platform::crash::removeFileIfExists(path);
}

// Each result is a string literal with static storage, so callers may keep the pointer and nothing
// needs a buffer.
const char* CRKErrorText(int error) noexcept {
    switch (error) {
        case EAGAIN:
            return "Resource temporarily unavailable";
        case EINVAL:
            return "Invalid argument";
        case EPERM:
            return "Operation not permitted";
        case ENOMEM:
            return "Cannot allocate memory";
        case EFAULT:
            return "Bad address";
        case EMFILE:
            return "Too many open files";
        case ENFILE:
            return "Too many open files in system";
        case ENOSPC:
            return "No space left on device";
        case ENOENT:
            return "No such file or directory";
        case EACCES:
            return "Permission denied";
        default:
            return "Unknown error";
    }
}
