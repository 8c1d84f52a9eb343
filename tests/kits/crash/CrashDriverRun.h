#pragma once
// Runs the crash driver (tests/kits/crash/CrashDriver.cpp) as a child process and reports how
// it ended and when: the child is waited on through a pidfd with a deadline and killed when it
// outlives it. Shared by the crash capture tests and the crash capture benchmark.
// Thread: one.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/kits/crash/capture/ChildProcess.h"

namespace crashdriver {

struct DriverEnd {
    bool started = false;
    bool timedOut = false;
    bool exited = false;
    int exitCode = -1;
    int signal = 0;                       // the terminating signal, 0 when it exited
    std::uint64_t deadAtNanoseconds = 0;  // CLOCK_MONOTONIC when the parent saw it end
};

// argv[0] is the driver's path. Output and errors go to outputPath. environment ("NAME=value")
// is added to this process's own for the child.
inline DriverEnd runDriver(const std::vector<std::string>& argv, const std::string& outputPath,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20),
                           const std::vector<std::string>& environment = {}) {
    DriverEnd end;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    for (char** inherited = environ; *inherited; ++inherited) envp.push_back(*inherited);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(pointers[0], pointers.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return end;
    end.started = true;
    const crashtest::ChildEnd child = crashtest::awaitChild(pid, deadline, &end.deadAtNanoseconds);
    end.timedOut = child.timedOut;
    end.exited = child.exited;
    end.exitCode = child.exitCode;
    end.signal = child.signal;
    return end;
}

}  // namespace crashdriver
