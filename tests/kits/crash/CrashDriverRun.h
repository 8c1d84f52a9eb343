#pragma once
// Runs the crash driver (tests/kits/crash/CrashDriver.cpp) as a child process and reports how
// it ended and when: the child is waited on through a pidfd with a deadline and killed when it
// outlives it. Shared by the crash capture tests and the crash capture benchmark.
// Thread: one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace crashdriver {

struct DriverEnd {
    bool started = false;
    bool timedOut = false;
    bool exited = false;
    int exitCode = -1;
    int signal = 0;                       // the terminating signal, 0 when it exited
    std::uint64_t deadAtNanoseconds = 0;  // CLOCK_MONOTONIC when the parent saw it end
};

inline std::uint64_t monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// argv[0] is the driver's path. Output and errors go to outputPath.
inline DriverEnd runDriver(const std::vector<std::string>& argv, const std::string& outputPath,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    DriverEnd end;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (pid < 0) return end;
    end.started = true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        do {
            polled = ::poll(&ready, 1, static_cast<int>(deadline.count()));
        } while (polled < 0 && errno == EINTR);
        end.deadAtNanoseconds = monotonicNow();
        ::close(pidfd);
        if (polled == 0) {
            end.timedOut = true;
            ::kill(pid, SIGKILL);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

}  // namespace crashdriver
