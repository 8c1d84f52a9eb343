// The local service's connection gate on its own: a start that fails half-way leaves nothing
// open or listening, and the lines a client can cause over and over are limited.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "ConnectionGate.h"
#include "LogLimit.h"

namespace {

using namespace std::chrono_literals;

// The descriptor the next open gets.
int lowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

// Whether something accepts connections on 127.0.0.1:port.
bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
}

service::ConnectionGate::Taker refuseAll() {
    return [](int socket, const sockaddr_in&) {
        ::close(socket);
        return false;
    };
}

// With the process's descriptors cut off after the listener (the epoll set cannot be made) or
// after the epoll set (the eventfd cannot), the start fails, and the listener is closed with the
// rest: no descriptor stays open and the port takes no connection. In a child, whose descriptor
// limit can be lowered for good.
TEST(ConnectionGateTest, AStartThatFailsHalfWayLeavesNothingOpenOrListening) {
    enum Exit {
        kAsExpected = 0,
        kStarted = 1,
        kDescriptorLeft = 2,
        kStillListening = 3,
        kNeverBound = 4
    };
    const struct {
        const char* failingStep;
        int descriptorsBefore;  // how many the gate may open before that step
    } table[] = {{"epoll", 1}, {"eventfd", 2}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.failingStep);
        const pid_t child = ::fork();
        if (child == 0) {
            const int lowest = lowestFreeDescriptor();
            const rlimit limit{static_cast<rlim_t>(lowest + row.descriptorsBefore),
                               static_cast<rlim_t>(lowest + row.descriptorsBefore)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            bool started = false;
            {
                service::ConnectionGate gate(service::GateLimits{}, refuseAll());
                // Port 0: the port is the gate's own from the bind on, never one that another
                // program could have taken between a probe and the gate's bind.
                started = gate.listen(0);
                if (!started && gate.boundPort() == 0) ::_exit(kNeverBound);
                if (!started && lowestFreeDescriptor() != lowest) ::_exit(kDescriptorLeft);
                if (!started && listening(gate.boundPort())) ::_exit(kStillListening);
            }
            ::_exit(started ? kStarted : kAsExpected);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), kStarted) << "the gate started without its descriptors";
        EXPECT_NE(WEXITSTATUS(status), kNeverBound) << "the failed start tells no bound port";
        EXPECT_NE(WEXITSTATUS(status), kDescriptorLeft) << "a descriptor was left open";
        EXPECT_NE(WEXITSTATUS(status), kStillListening) << "the port still takes connections";
        EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
    }

    // Against that: with its descriptors the gate starts, and once stopped it listens no more.
    const int lowest = lowestFreeDescriptor();
    {
        service::ConnectionGate gate(service::GateLimits{}, refuseAll());
        ASSERT_TRUE(gate.listen(0));
        EXPECT_NE(gate.port(), 0);
        EXPECT_EQ(gate.boundPort(), gate.port());
        EXPECT_TRUE(listening(gate.port()));
        // A port given by number is bound as it is: taken, the start fails and binds nothing,
        // and the gate holding it goes on listening.
        service::ConnectionGate second(service::GateLimits{}, refuseAll());
        EXPECT_FALSE(second.listen(gate.port()));
        EXPECT_EQ(second.boundPort(), 0);
        EXPECT_EQ(second.port(), 0);
        EXPECT_TRUE(listening(gate.port()));
        gate.stop();
        EXPECT_FALSE(listening(gate.port()));
    }
    EXPECT_EQ(lowestFreeDescriptor(), lowest);
}

// A line a client can repeat goes out at once, then at most once an interval, carrying the count
// of those held back since the last; what is held at the end can be told once.
TEST(LogLimitTest, OneLineAnIntervalWithTheCountHeldBack) {
    service::LogLimit limit(10s);
    const service::LogLimit::Clock::time_point start{};
    const struct {
        std::chrono::milliseconds at;
        bool allowed;
        std::uint64_t held;  // told with an allowed line
    } timeline[] = {
        {0ms, true, 0},      {1ms, false, 0},    {9999ms, false, 0}, {10000ms, true, 2},
        {10500ms, false, 0}, {25000ms, true, 1}, {35000ms, true, 0}, {35001ms, false, 0},
    };
    for (const auto& step : timeline) {
        SCOPED_TRACE(step.at.count());
        std::uint64_t held = 99;
        EXPECT_EQ(limit.allow(start + step.at, &held), step.allowed);
        if (step.allowed) {
            EXPECT_EQ(held, step.held);
        }
    }
    EXPECT_EQ(limit.takeHeld(), 1u);
    EXPECT_EQ(limit.takeHeld(), 0u);
}

}  // namespace
