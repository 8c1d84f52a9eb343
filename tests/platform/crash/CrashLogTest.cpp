// Crash-time console lines: prefix, message and newline arrive as one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/crash/CrashLog.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

using platform::crash::logLine;

// Each case's log function writes to the descriptor it is given and answers whether the whole line
// was written.
struct LineCase {
    const char* name;
    bool (*log)(int fd);
    std::string expected;
};

TEST(CrashLogTest, WritesTheWholeLineWithItsNewline) {
    const LineCase cases[] = {
        {"plain line", [](int fd) { return logLine(fd, "recording crash"); }, "recording crash\n"},
        {"prefix and message",
         [](int fd) { return logLine(fd, "[CrashKit] ", "signal 11 on thread 2"); },
         "[CrashKit] signal 11 on thread 2\n"},
        {"empty line", [](int fd) { return logLine(fd, ""); }, "\n"},
        {"null message", [](int fd) { return logLine(fd, "[CrashKit] ", nullptr); },
         "[CrashKit] (null)\n"},
    };
    for (const LineCase& c : cases) {
        // Each case gets a fresh pipe; the write end is closed before reading, so the read returns
        // instead of blocking even if nothing was written.
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        bool written = false;
        crashtest::expectNoHeapUse([&] { written = c.log(ends[1]); }, c.name);
        ::close(ends[1]);
        char received[256];
        // One read collects everything the logging call put in the pipe, since the write end is
        // already closed.
        const ssize_t got = ::read(ends[0], received, sizeof received);
        ::close(ends[0]);
        EXPECT_TRUE(written) << c.name;
        ASSERT_GE(got, 0) << c.name;
        EXPECT_EQ(std::string(received, static_cast<size_t>(got)), c.expected)
            << c.name << ": a line must arrive in one piece";
    }
}

TEST(CrashLogTest, RefusedLineIsReported) {
    // Writes to /dev/full fail with ENOSPC, so logLine must answer false instead of claiming the
    // line was written.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    bool written = true;
    crashtest::expectNoHeapUse([&] { written = logLine(full, "[CrashKit] ", "lost"); });
    ::close(full);
    EXPECT_FALSE(written);
}

}  // namespace
