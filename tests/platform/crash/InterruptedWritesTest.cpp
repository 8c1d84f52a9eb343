// Writes interrupted by signals: a crash handler's writes run while other signals keep arriving.
// A long write into a pipe blocks again and again; a timer signal without SA_RESTART then makes
// write() return with part of the bytes written or fail with EINTR. Every byte must still arrive,
// once and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/crash/CrashFile.h"
#include "platform/crash/CrashLog.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

std::atomic<int> ticks{0};

void countTick(int) {
    ticks.fetch_add(1, std::memory_order_relaxed);
}

// SIGALRM every 100 µs while it lives, delivered to the thread that made it: the reader thread
// is started with the signal blocked.
class InterruptingTimer {
public:
    InterruptingTimer() {
        struct sigaction action {};
        action.sa_handler = countTick;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls come back early
        ::sigaction(SIGALRM, &action, &previous_);
        const itimerval every{{0, 100}, {0, 100}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~InterruptingTimer() {
        const itimerval stop{};
        ::setitimer(ITIMER_REAL, &stop, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;

private:
    struct sigaction previous_ {};
};

// Distinct numbered records, so a lost, repeated or reordered piece shows in the comparison.
std::string numberedPayload(size_t records) {
    std::string payload;
    payload.reserve(records * 9);
    char record[24];  // the widest size_t and the comma
    for (size_t i = 0; i < records; ++i) {
        std::snprintf(record, sizeof record, "%08zu,", i);
        payload += record;
    }
    return payload;
}

struct InterruptedCase {
    const char* name;
    bool (*write)(int fd, const std::string& payload);
    std::string (*expected)(const std::string& payload);
};

TEST(InterruptedWritesTest, EveryByteArrivesOnceAndInOrder) {
    const InterruptedCase cases[] = {
        {"writeAll",
         [](int fd, const std::string& payload) {
             return platform::crash::writeAll(fd, payload.data(), payload.size());
         },
         [](const std::string& payload) { return payload; }},
        {"logLine",
         [](int fd, const std::string& payload) {
             return platform::crash::logLine(fd, "[CrashKit] ", payload.c_str());
         },
         [](const std::string& payload) { return "[CrashKit] " + payload + "\n"; }},
    };
    const std::string payload = numberedPayload(500'000);
    for (const InterruptedCase& c : cases) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);

        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        std::string received;
        std::thread reader([&] {
            // Small reads keep the pipe full, so the writer blocks (and is interrupted) often.
            char chunk[512];
            for (;;) {
                const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
                if (got > 0) received.append(chunk, static_cast<size_t>(got));
                if (got == 0 || (got < 0 && errno != EINTR)) break;
            }
        });
        ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

        bool written = false;
        int ticksDuringWrite = 0;
        {
            InterruptingTimer timer;
            const int ticksBefore = ticks.load();
            crashtest::expectNoHeapUse([&] { written = c.write(ends[1], payload); }, c.name);
            ticksDuringWrite = ticks.load() - ticksBefore;
        }
        ::close(ends[1]);
        reader.join();
        ::close(ends[0]);

        EXPECT_TRUE(written) << c.name;
        EXPECT_GT(ticksDuringWrite, 0) << c.name << ": no signal arrived, nothing was tested";
        EXPECT_TRUE(received == c.expected(payload))
            << c.name << ": received " << received.size() << " bytes, expected "
            << c.expected(payload).size();
    }
}

}  // namespace
