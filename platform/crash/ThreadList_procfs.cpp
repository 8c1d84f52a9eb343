/*
 * Reads facts about threads from /proc/self/task using open, read, getdents64 and fixed stack
 * buffers. listThreads walks the records that getdents64 returns and keeps the names that parse as
 * thread ids. readThreadName and readThreadStatus open one file under a thread's directory through
 * openTaskFile and parse it in place. readThreadStatus finds the State letter and the hex SigBlk
 * mask by key with valueAfter.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/crash/CrashWriter.h"
#include "platform/crash/ScopedErrno.h"
#include "platform/crash/ThreadList.h"

namespace platform::crash {
namespace {

// The record getdents64 fills; glibc's struct dirent64 has the same layout but comes with
// readdir(), which allocates.
struct LinuxDirent64 {
    std::uint64_t inode;
    std::int64_t offset;
    // Size of the whole record, padding included; the walk steps by it to reach the next record.
    unsigned short length;
    unsigned char type;
    // The NUL-terminated name begins here and runs past the declared array into the record's tail.
    char name[1];
};

bool parseThreadId(const char* name, pid_t* tid) noexcept {
    if (name[0] < '1' || name[0] > '9') return false;  // ".", ".." and anything odd
    long value = 0;
    for (const char* p = name; *p; ++p) {
        // The cap is checked before each digit, so value never exceeds 1,000,000,009 (100000000
        // followed by a 9). That fits in a 32-bit long, and at most ten digits are read.
        if (*p < '0' || *p > '9' || value > 100'000'000) return false;
        value = value * 10 + (*p - '0');
    }
    *tid = static_cast<pid_t>(value);
    return true;
}

// /proc/self/task/<tid>/<leaf> opened for reading, or -1.
int openTaskFile(pid_t tid, const char* leaf) noexcept {
    char pathBuffer[64];
    CrashWriter path(pathBuffer, sizeof pathBuffer);
    path.text("/proc/self/task/").decimal(tid).character('/').text(leaf);
    // A cut-off path could name a different file, so it is refused rather than opened.
    if (path.truncated()) return -1;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The value on the line of text that starts with key (past its blanks), or null.
const char* valueAfter(const char* text, const char* key) noexcept {
    for (const char* line = text; line && *line;) {
        const char* k = key;
        const char* p = line;
        while (*k && *p == *k) {
            ++k;
            ++p;
        }
        // A key matches only at the start of a line; for "SigBlk:" the result points past the tab
        // at the mask's first digit.
        if (!*k) {
            while (*p == ' ' || *p == '\t') ++p;
            return p;
        }
        while (*line && *line != '\n') ++line;
        if (*line == '\n') ++line;
    }
    return nullptr;
}

}  // namespace

bool listThreads(pid_t* threads, std::size_t capacity, std::size_t* count,
                 bool* truncated) noexcept {
    ScopedErrno keep;
    *count = 0;
    if (truncated) *truncated = false;
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // The 8-byte alignment keeps each record's 64-bit inode and offset properly aligned, because
    // the kernel pads records so that the next one stays aligned too.
    alignas(8) char buffer[4096];
    bool ok = true;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        // Zero marks the end of the directory; each call continues from the descriptor's offset
        // where the last one stopped.
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            if (entry->length == 0) break;  // never from a sane kernel; do not spin
            at += entry->length;
            pid_t tid = 0;
            if (!parseThreadId(entry->name, &tid)) continue;
            // Past capacity the walk continues only to learn whether anything was left out; count
            // stays at capacity.
            if (*count == capacity) {
                if (truncated) *truncated = true;
                continue;
            }
            threads[(*count)++] = tid;
        }
    }
    ::close(fd);
    return ok;
}

bool readThreadName(pid_t tid, char* name, std::size_t capacity) noexcept {
    ScopedErrno keep;
    if (!name || capacity == 0) return false;
    name[0] = '\0';
    const int fd = openTaskFile(tid, "comm");
    if (fd < 0) return false;
    long got;
    do {
        // capacity - 1 leaves room for the terminator; with capacity 8, a longer name keeps seven
        // characters.
        got = ::read(fd, name, capacity - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0) return false;
    std::size_t length = static_cast<std::size_t>(got);
    while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0')) --length;
    name[length] = '\0';
    return true;
}

bool readThreadStatus(pid_t tid, ThreadStatus* status) noexcept {
    ScopedErrno keep;
    const int fd = openTaskFile(tid, "status");
    if (fd < 0) return false;
    // State and SigBlk come in the first kilobyte or so; the rest may be cut off.
    char text[4096];
    std::size_t length = 0;
    // Reads until end of file, or until the buffer is full less the one byte kept for the NUL that
    // valueAfter relies on.
    while (length < sizeof text - 1) {
        const long got = ::read(fd, text + length, sizeof text - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text[length] = '\0';
    const char* state = valueAfter(text, "State:");
    const char* blocked = valueAfter(text, "SigBlk:");
    // A State line with nothing after its blanks fails, rather than yielding NUL or a newline as
    // the state letter.
    if (!state || !blocked || *state == '\0' || *state == '\n') return false;
    std::uint64_t mask = 0;
    int digits = 0;
    // Reads at most 16 lowercase hex digits, the most a 64-bit mask holds, and stops at the first
    // other character. For example, 0000000000000202 gives 0x202, meaning signals 2 and 10 are
    // blocked.
    for (const char* p = blocked; digits < 16; ++p, ++digits) {
        const char c = *p;
        int value;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else {
            break;
        }
        mask = (mask << 4) | static_cast<std::uint64_t>(value);
    }
    // A SigBlk with no hex digit fails, and status is written only when both values were found.
    if (digits == 0) return false;
    status->state = *state;
    status->blockedSignals = mask;
    return true;
}

}  // namespace platform::crash
