#pragma once
// Memory and CPU figures of this process and of the machine, read from /proc with raw open and
// read into stack buffers.
//
// Safe in a signal handler: readProcessStatistics() and readMemoryStatistics(), once
// prepareProcessStatistics() has run at start-up (it asks sysconf for the clock tick and page
// size, which is not listed as safe). None allocates or changes errno.
// Thread: any.

#include <cstdint>

namespace platform::crash {

struct ProcessStatistics {
    std::uint64_t virtualBytes = 0;        // /proc/self/statm size
    std::uint64_t residentBytes = 0;       // /proc/self/statm resident
    std::uint64_t userMicroseconds = 0;    // /proc/self/stat utime
    std::uint64_t systemMicroseconds = 0;  // /proc/self/stat stime
};

// Bytes of the machine's memory, from /proc/meminfo.
struct MemoryStatistics {
    std::uint64_t activeBytes = 0;    // Active
    std::uint64_t inactiveBytes = 0;  // Inactive
    std::uint64_t wiredBytes = 0;     // Mlocked: memory the kernel may not page out for us
    std::uint64_t freeBytes = 0;      // MemFree
};

void prepareProcessStatistics() noexcept;
bool readProcessStatistics(ProcessStatistics* statistics) noexcept;
bool readMemoryStatistics(MemoryStatistics* statistics) noexcept;

}  // namespace platform::crash
