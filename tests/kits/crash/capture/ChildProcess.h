#pragma once
// Runs a piece of code in a forked child and reports how the child ended, for what a test must
// not do to its own process: fault on purpose, or build the once-per-process crash context.
// The child answers through its exit status (0 for success, another number saying which check
// failed); the parent waits on a pidfd with a deadline and kills a child that outlives it.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace crashtest {

struct ChildEnd {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    bool timedOut = false;
};

inline std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Waits for the child pid until the deadline, kills it when it outlives it, reaps it and says
// how it ended; deadAt (when given) gets the CLOCK_MONOTONIC time the parent saw it end.
inline ChildEnd awaitChild(pid_t pid, std::chrono::milliseconds deadline,
                           std::uint64_t* deadAt = nullptr) {
    ChildEnd end;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        do {
            polled = ::poll(&ready, 1, static_cast<int>(deadline.count()));
        } while (polled < 0 && errno == EINTR);
        if (deadAt != nullptr) *deadAt = monotonicNanoseconds();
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

template <class Body>
ChildEnd runInChild(Body&& body, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child forked while another thread held a lock (the loader's, the allocator's) can
        // wait on it for ever: it ends with the test process, whatever ends that, never outlives
        // the run.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // gtest's checks would report into a copy of the parent's state: the child speaks
        // through its exit status only, and leaves without running the parent's exit handlers.
        ::_exit(body());
    }
    if (pid < 0) return ChildEnd{};
    return awaitChild(pid, deadline);
}

}  // namespace crashtest
