#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/crash/ProcessStatistics.h"
#include "platform/crash/ScopedErrno.h"

namespace platform::crash {
namespace {

// Filled once at start-up; a crash handler must not ask sysconf.
long gClockTicks = 100;
long gPageSize = 4096;

// The whole file (up to capacity - 1 bytes), NUL-terminated; false when it cannot be read.
bool readSmallFile(const char* path, char* buffer, std::size_t capacity) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t length = 0;
    bool ok = true;
    while (length + 1 < capacity) {
        const long got = ::read(fd, buffer + length, capacity - 1 - length);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    buffer[length] = '\0';
    return ok && length > 0;
}

// The next unsigned decimal at or after *cursor; false at the end of the text.
bool nextNumber(const char** cursor, std::uint64_t* value) noexcept {
    const char* p = *cursor;
    while (*p && (*p < '0' || *p > '9')) ++p;
    if (!*p) return false;
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
    *value = v;
    *cursor = p;
    return true;
}

std::uint64_t ticksToMicroseconds(std::uint64_t ticks) noexcept {
    return ticks * 1'000'000 / static_cast<std::uint64_t>(gClockTicks);
}

// The value in kB of "key:" in /proc/meminfo's text, as bytes.
bool meminfoBytes(const char* text, const char* key, std::uint64_t* bytes) noexcept {
    const std::size_t keyLength = strlen(key);
    for (const char* line = text; *line;) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            const char* cursor = line + keyLength + 1;
            std::uint64_t kilobytes = 0;
            if (!nextNumber(&cursor, &kilobytes)) return false;
            *bytes = kilobytes * 1024;
            return true;
        }
        while (*line && *line != '\n') ++line;
        if (*line) ++line;
    }
    return false;
}

}  // namespace

void prepareProcessStatistics() noexcept {
    ScopedErrno keep;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks > 0) gClockTicks = ticks;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) gPageSize = page;
}

bool readProcessStatistics(ProcessStatistics* statistics) noexcept {
    ScopedErrno keep;
    char buffer[1024];
    if (!readSmallFile("/proc/self/statm", buffer, sizeof buffer)) return false;
    const char* cursor = buffer;
    std::uint64_t sizePages = 0;
    std::uint64_t residentPages = 0;
    if (!nextNumber(&cursor, &sizePages) || !nextNumber(&cursor, &residentPages)) return false;

    if (!readSmallFile("/proc/self/stat", buffer, sizeof buffer)) return false;
    // The command name in parentheses may hold spaces and parentheses: fields are counted from
    // the last ')'. utime and stime are fields 14 and 15; field 3 follows the name.
    const char* end = nullptr;
    for (const char* p = buffer; *p; ++p) {
        if (*p == ')') end = p;
    }
    if (!end) return false;
    const char* p = end + 1;
    int field = 2;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    while (*p && field < 15) {
        while (*p == ' ') ++p;
        if (!*p) break;
        ++field;
        const char* token = p;
        while (*p && *p != ' ') ++p;
        if (field == 14 || field == 15) {
            const char* cursor2 = token;
            std::uint64_t value = 0;
            if (!nextNumber(&cursor2, &value)) return false;
            (field == 14 ? utime : stime) = value;
        }
    }
    if (field < 15) return false;
    statistics->virtualBytes = sizePages * static_cast<std::uint64_t>(gPageSize);
    statistics->residentBytes = residentPages * static_cast<std::uint64_t>(gPageSize);
    statistics->userMicroseconds = ticksToMicroseconds(utime);
    statistics->systemMicroseconds = ticksToMicroseconds(stime);
    return true;
}

bool readMemoryStatistics(MemoryStatistics* statistics) noexcept {
    ScopedErrno keep;
    char buffer[8192];
    if (!readSmallFile("/proc/meminfo", buffer, sizeof buffer)) return false;
    MemoryStatistics read;
    if (!meminfoBytes(buffer, "Active", &read.activeBytes) ||
        !meminfoBytes(buffer, "Inactive", &read.inactiveBytes) ||
        !meminfoBytes(buffer, "MemFree", &read.freeBytes)) {
        return false;
    }
    // Kernels built without mlock accounting have no line: nothing is known to be wired.
    meminfoBytes(buffer, "Mlocked", &read.wiredBytes);
    *statistics = read;
    return true;
}

}  // namespace platform::crash
