// The run command's start (scripts/start.sh, what scripts/run.sh runs once it has built) against
// the real local service and kit service stand-in and a stand-in application, a script that
// logs the signals that reach it and quits half a second after SIGTERM, as the application's
// quit takes its time. However the run ends, the application is asked to quit once, the run
// waits for it, and the services stop after it (the stand-in finds both still answering as it
// ends its quit, Ctrl-C to the run's whole process group included): nothing the run started is
// left running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;

// A port on the loopback nobody listens on now.
int unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool running(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The processes still running a program from the folder (the services, which in sessions of
// their own outlive a run killed outright), killed with `signal` when one is given.
int runningFrom(const std::string& folder, int signal = 0) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (contents(entry.path() / "cmdline").find(folder) != 0) continue;
        if (signal != 0) ::kill(std::atoi(name.c_str()), signal);
        ++found;
    }
    return found;
}

// How the run is ended once the application runs.
enum class End {
    HangUp,            // its terminal closed: SIGHUP to the run
    CtrlC,             // Ctrl-C in its terminal: SIGINT to the run's process group
    TermInBackground,  // started as a background job (Ctrl-C ignored), then SIGTERM to the run
    ApplicationQuits,  // the application ends by itself (its window closed)
    ApplicationHangs,  // the application takes no notice of its quit: killed after the bound
};

TEST(RunScript, WhateverEndsTheRunEndsTheApplicationOnceAndThenTheServices) {
    struct Case {
        const char* name;
        End end;
        const char* log;  // what the stand-in application logs
        int status;       // the run's exit status
    };
    const Case cases[] = {
        {"its terminal closed (SIGHUP)", End::HangUp, "started\nSIGTERM\nservices answer\nended\n",
         129},
        {"Ctrl-C in its terminal", End::CtrlC, "started\nSIGTERM\nservices answer\nended\n", 130},
        {"a background job ended by SIGTERM", End::TermInBackground,
         "started\nSIGTERM\nservices answer\nended\n", 143},
        {"the application's own quit", End::ApplicationQuits,
         "started\nSIGTERM\nservices answer\nended\n", 0},
        {"an application that does not quit", End::ApplicationHangs, "started\nSIGTERM\n", 129},
    };
    const std::string script = std::string(ORVANE_SOURCE_DIR) + "/scripts/start.sh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory build;
        std::filesystem::create_directories(build.sub("tools/service"));
        std::filesystem::create_directories(build.sub("tools/kitservice"));
        std::filesystem::create_directories(build.sub("app"));
        std::filesystem::create_symlink(ORVANE_SERVICE_BINARY,
                                        build.sub("tools/service/orvane-service"));
        std::filesystem::create_symlink(ORVANE_KIT_SERVICE_BINARY,
                                        build.sub("tools/kitservice/orvane-kit-service"));
        std::filesystem::copy_file(ORVANE_INFO_PLIST, build.sub("app/Info.plist"));
        const std::string log = build.sub("app.log");
        const std::string pidFile = build.sub("app.pid");
        const int port = unusedPort();
        int kitPort = unusedPort();
        while (kitPort == port) kitPort = unusedPort();
        ASSERT_GT(port, 0);
        // At the end of its quit: the local service answers a request, and the kit service
        // stand-in takes a connection.
        const std::string servicesAnswer =
            std::string(ORVANE_SOURCE_DIR) + "/scripts/service-answers.sh " + std::to_string(port) +
            " && (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kitPort) +
            ") 2>/dev/null && echo \"services answer\" >>" + log;
        {
            std::ofstream app(build.sub("app/orvane"));
            app << "#!/bin/bash\n"
                << "echo $$ >" << pidFile << "\n"
                << "echo started >>" << log << "\n"
                << (c.end == End::ApplicationHangs
                        ? "trap 'echo SIGTERM >>" + log + "' TERM\n"
                        : "trap 'echo SIGTERM >>" + log + "; sleep 0.5; " + servicesAnswer +
                              "; echo ended >>" + log + "; exit 0' TERM\n")
                << "trap 'echo SIGINT >>" << log << "' INT\n"
                << "trap 'echo SIGHUP >>" << log << "' HUP\n"
                << "while :; do sleep 0.05; done\n";
        }
        ::chmod(build.sub("app/orvane").c_str(), 0755);

        std::fflush(nullptr);
        const pid_t run = ::fork();
        if (run == 0) {
            // Its own process group, as a shell's job is: a terminal's Ctrl-C goes to it all.
            ::setpgid(0, 0);
            if (c.end == End::TermInBackground) ::signal(SIGINT, SIG_IGN);
            ::setenv("ORVANE_BUILD_DIR", build.path().c_str(), 1);
            ::setenv("ORVANE_SERVICE_PORT", std::to_string(port).c_str(), 1);
            ::setenv("ORVANE_KIT_SERVICE_PORT", std::to_string(kitPort).c_str(), 1);
            ::setenv("ORVANE_SERVICE_DATABASE", build.sub("service.sqlite").c_str(), 1);
            ::setenv("ORVANE_KIT_SERVICE_DIR", build.sub("kit-service").c_str(), 1);
            ::setenv("ORVANE_RUN_QUIT_BOUND", "2", 1);
            ::setenv("DISPLAY", ":0", 1);  // the stand-in needs none; the run asks for one
            ::unsetenv("SUDO_USER");
            const int out = ::open(build.sub("run.out").c_str(), O_WRONLY | O_CREAT, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ASSERT_GT(run, 0);
        pid_t app = 0;
        const bool started = testsupport::pollUntil(
            [&] {
                if (contents(log).empty()) return false;
                app = static_cast<pid_t>(std::atoi(contents(pidFile).c_str()));
                return app > 0;
            },
            60s);
        int status = 0;
        if (!started) {
            ::kill(-run, SIGKILL);
            ::waitpid(run, &status, 0);
            FAIL() << "the application was not started\n" << contents(build.sub("run.out"));
        }
        // The application in a session of its own: a terminal's signals reach it through the
        // run only.
        EXPECT_NE(::getsid(app), ::getsid(run));

        switch (c.end) {
            case End::HangUp:
            case End::ApplicationHangs:
                ::kill(run, SIGHUP);
                break;
            case End::CtrlC:
                ::kill(-run, SIGINT);
                break;
            case End::TermInBackground:
                ::kill(-run, SIGINT);  // ignored, as the job's shell made it
                ::kill(run, SIGTERM);
                break;
            case End::ApplicationQuits:
                ::kill(app, SIGTERM);
                break;
        }
        const bool ended =
            testsupport::pollUntil([&] { return ::waitpid(run, &status, WNOHANG) == run; }, 30s);
        if (!ended) {
            ::kill(-run, SIGKILL);
            ::waitpid(run, &status, 0);
        }
        const bool appLeft = running(app);
        if (appLeft) ::kill(app, SIGKILL);
        EXPECT_TRUE(ended) << "the run did not end\n" << contents(build.sub("run.out"));
        EXPECT_FALSE(appLeft) << "the application was left running";
        EXPECT_EQ(contents(log), c.log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
            << "the run ended with " << status << "\n"
            << contents(build.sub("run.out"));
        EXPECT_TRUE(
            testsupport::pollUntil([&] { return !listening(port) && !listening(kitPort); }, 10s))
            << "a service still listens after the run";
        EXPECT_TRUE(testsupport::pollUntil([&] { return runningFrom(build.path()) == 0; }, 10s))
            << "a service still runs after the run";
        runningFrom(build.path(), SIGKILL);  // a failed case leaves nothing running
    }
}

}  // namespace
