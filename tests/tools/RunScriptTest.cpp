// The run command's start (scripts/start.sh, what scripts/run.sh runs once it has built) against
// the real local service and kit service stand-in and a stand-in application: a script that logs
// the signals that reach it and quits as the application does, a while after its first SIGTERM
// (the tone's fall, the keyring's work) and at once on a second. However the run ends, the
// application is asked to quit, the run waits for it, and the services stop after it (the
// stand-in finds both still answering as it ends its quit); a further signal only hurries the
// application; nothing the run started outlives it, a run killed outright included; and the
// next run on the same ports and folders starts. Ports another process holds are named, and
// nothing of that process's is touched. Started by root for another user, the application is the
// run's own child, as that user, and its quit is its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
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
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FreeLoopbackPort.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Whether the process runs: there, and not a zombie waiting to be reaped (a process whose parent
// is gone is reaped by whoever inherits it, in its own time).
bool alive(pid_t pid) {
    if (pid <= 0) return false;
    const std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The processes still running a program from the folder (what a run started there), killed with
// `signal` when one is given.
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

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How the stand-in application quits once asked: `quitSeconds` after its first SIGTERM (never,
// when negative), at once on a second; as it ends, it checks that both services still answer.
struct StandIn {
    double quitSeconds = 0.5;
    bool checksServices = true;
};

// A run's exit status as the shell gives it: its exit code, or 128 + the signal that ended it.
int shellStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A scratch build folder holding what the run starts (the built local service and kit service
// stand-in, linked; the built Info.plist; the stand-in application, written for each run, and the
// script it asks the local service with, copied), two free ports, and runs of the script on them.
// Open to every user when another user is to run the stand-in, which then writes to files made
// for it: everything that user runs or reads is in the scratch folder, never in the checkout,
// which may be in a folder closed to other users (a home folder of 0700, /root).
class RunRig {
public:
    explicit RunRig(bool openToAll = false) {
        std::filesystem::create_directories(build.sub("tools/service"));
        std::filesystem::create_directories(build.sub("tools/kitservice"));
        std::filesystem::create_directories(build.sub("app"));
        std::filesystem::create_symlink(ORVANE_SERVICE_BINARY,
                                        build.sub("tools/service/orvane-service"));
        std::filesystem::create_symlink(ORVANE_KIT_SERVICE_BINARY,
                                        build.sub("tools/kitservice/orvane-kit-service"));
        std::filesystem::copy_file(ORVANE_INFO_PLIST, build.sub("app/Info.plist"));
        std::filesystem::copy_file(std::string(ORVANE_SOURCE_DIR) + "/scripts/service-answers.sh",
                                   serviceAnswers);
        ::chmod(serviceAnswers.c_str(), 0755);
        if (openToAll) {
            // Whatever the umask made of the folders on the way to the stand-in.
            for (const std::string& folder : {build.path(), build.sub("app")}) {
                ::chmod(folder.c_str(), 0755);
            }
            for (const std::string& file : {log, pidFile}) {
                std::ofstream{file};
                ::chmod(file.c_str(), 0666);
            }
        }
        port = testsupport::freeLoopbackPort();
        kitPort = testsupport::freeLoopbackPort();
        while (kitPort == port) kitPort = testsupport::freeLoopbackPort();
    }

    void writeStandIn(const StandIn& standIn) const {
        std::ofstream(log, std::ios::trunc);
        std::ofstream(pidFile, std::ios::trunc);
        const std::string servicesAnswer =
            serviceAnswers + " " + std::to_string(port) + " && (exec 3<>/dev/tcp/127.0.0.1/" +
            std::to_string(kitPort) + ") 2>/dev/null && echo \"services answer\" >>" + log;
        const std::string quitMicroseconds =
            std::to_string(static_cast<long>(standIn.quitSeconds * 1e6));
        const std::string quitOver = standIn.quitSeconds < 0
                                         ? "false"
                                         : "[ \"$quits\" -ge 2 ] || { [ -n \"$first\" ] && "
                                           "(( ${EPOCHREALTIME/./} - first >= " +
                                               quitMicroseconds + " )); }";
        const std::string checkServices =
            standIn.checksServices ? "    " + servicesAnswer + "\n" : "";
        std::ofstream app(build.sub("app/orvane"));
        app << "#!/bin/bash\n"
            << "export LC_ALL=C\n"
            << "quits=0\nfirst=\n"
            << "trap 'echo SIGTERM >>" << log
            << "; quits=$((quits + 1)); first=${first:-${EPOCHREALTIME/./}}' TERM\n"
            << "trap 'echo SIGINT >>" << log << "' INT\n"
            << "trap 'echo SIGHUP >>" << log
            << "' HUP\n"
            // Its handlers are in place before it says it started: a signal sent once it has
            // is always one it handles.
            << "echo \"$$ $PPID $(id -un)\" >" << pidFile << "\n"
            << "echo started >>" << log << "\n"
            << "while :; do\n"
            << "  if " << quitOver << "; then\n"
            << checkServices << "    echo ended >>" << log << "\n"
            << "    exit 0\n"
            << "  fi\n"
            // Waited for by the shell's `wait`, which a signal cuts short: each signal's trap
            // runs as it comes, where two during one foreground sleep would run it once.
            << "  sleep 0.05 &\n"
            << "  wait $!\n"
            << "done\n";
        app.close();
        ::chmod(build.sub("app/orvane").c_str(), 0755);
    }

    struct Options {
        std::string out = "run.out";
        bool ctrlCIgnored = false;  // started as a shell's background job is
        std::string sudoUser;       // SUDO_USER, as sudo sets it; none when empty
        int quitBound = 2;
        int port = 0;  // another port than the rig's (0: the rig's)
        int kitPort = 0;
    };

    // Starts the run in a process group of its own, as a shell starts a job.
    pid_t start(const Options& options) const {
        std::fflush(nullptr);
        const pid_t run = ::fork();
        if (run == 0) {
            ::setpgid(0, 0);
            if (options.ctrlCIgnored) ::signal(SIGINT, SIG_IGN);
            ::setenv("ORVANE_BUILD_DIR", build.path().c_str(), 1);
            ::setenv("ORVANE_SERVICE_PORT",
                     std::to_string(options.port != 0 ? options.port : port).c_str(), 1);
            ::setenv("ORVANE_KIT_SERVICE_PORT",
                     std::to_string(options.kitPort != 0 ? options.kitPort : kitPort).c_str(), 1);
            ::setenv("ORVANE_SERVICE_DATABASE", build.sub("service.sqlite").c_str(), 1);
            ::setenv("ORVANE_KIT_SERVICE_DIR", kitDir().c_str(), 1);
            ::setenv("ORVANE_RUN_QUIT_BOUND", std::to_string(options.quitBound).c_str(), 1);
            ::setenv("DISPLAY", ":0", 1);  // the stand-in needs none; the run asks for one
            if (options.sudoUser.empty()) {
                ::unsetenv("SUDO_USER");
            } else {
                ::setenv("SUDO_USER", options.sudoUser.c_str(), 1);
            }
            const int out =
                ::open(build.sub(options.out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string script = std::string(ORVANE_SOURCE_DIR) + "/scripts/start.sh";
            ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        return run;
    }

    // What the stand-in said of itself once it started: its id, its parent's and its user's name.
    struct Started {
        pid_t pid = 0;
        pid_t parent = 0;
        std::string user;
    };
    std::optional<Started> awaitStandIn(pid_t run) const {
        Started started;
        const bool up = testsupport::pollUntil(
            [&] {
                if (contents(log).empty()) return false;
                std::istringstream(contents(pidFile)) >> started.pid >> started.parent >>
                    started.user;
                return started.pid > 0;
            },
            60s);
        if (up) return started;
        ::kill(-run, SIGKILL);
        int status = 0;
        ::waitpid(run, &status, 0);
        return std::nullopt;
    }

    // The run's status once it ended within the time, or nothing (it is then killed).
    static std::optional<int> awaitEnd(pid_t run, std::chrono::milliseconds within) {
        int status = 0;
        if (testsupport::pollUntil([&] { return ::waitpid(run, &status, WNOHANG) == run; },
                                   within)) {
            return status;
        }
        ::kill(-run, SIGKILL);
        ::waitpid(run, &status, 0);
        return std::nullopt;
    }

    // Whether nothing the rig's runs started runs or listens any more.
    bool nothingLeft(pid_t standIn) const {
        return !alive(standIn) && runningFrom(build.path()) == 0 && !listening(port) &&
               !listening(kitPort);
    }
    // Ends whatever a failed case left, so that the next case starts from nothing.
    void clearAway(pid_t standIn) const {
        if (alive(standIn)) ::kill(standIn, SIGKILL);
        runningFrom(build.path(), SIGKILL);
        testsupport::pollUntil([&] { return nothingLeft(standIn); }, 5s);
    }

    std::string kitDir() const { return build.sub("kit-service"); }
    std::string output(const std::string& out = "run.out") const {
        return contents(build.sub(out));
    }

    testsupport::ScratchDirectory build;
    const std::string log = build.sub("app.log");
    const std::string pidFile = build.sub("app.pid");
    const std::string serviceAnswers = build.sub("app/service-answers.sh");
    int port = 0;
    int kitPort = 0;
};

// How the run is ended once the application runs.
enum class End {
    HangUp,             // its terminal closed: SIGHUP to the run
    CtrlC,              // Ctrl-C in its terminal: SIGINT to the run's process group
    TwoCtrlC,           // Ctrl-C twice, 100 ms apart
    CtrlCThenHangUp,    // Ctrl-C, and the terminal closed 100 ms later
    TermInBackground,   // started as a background job (Ctrl-C ignored), then SIGTERM to the run
    ApplicationQuits,   // the application ends by itself (its window closed)
    ApplicationHangs,   // the application takes no notice of its quit: killed after the bound
    ApplicationKilled,  // the application killed outright (kill -9)
    RunKilled,          // the run killed outright (kill -9): nothing is left a second later
};

TEST(RunScript, WhateverEndsTheRunEndsTheApplicationAndThenTheServicesAndTheNextRunStarts) {
    struct Case {
        const char* name;
        End end;
        StandIn standIn;
        const char* log;   // what the stand-in application logs
        int status;        // the run's, as the shell gives it
        const char* said;  // a line of the run's own, or nullptr
    };
    constexpr int kQuitBound = 2;
    // A quit longer than the run's bound: only a second signal ends it within it.
    constexpr StandIn kLongQuit{5.0, true};
    // Each case starts on the ports and folders the one before it used and ended with.
    const Case cases[] = {
        {"Ctrl-C in its terminal",
         End::CtrlC,
         {},
         "started\nSIGTERM\nservices answer\nended\n",
         130,
         nullptr},
        {"Ctrl-C twice, 100 ms apart", End::TwoCtrlC, kLongQuit,
         "started\nSIGTERM\nSIGTERM\nservices answer\nended\n", 130, nullptr},
        {"its terminal closed (SIGHUP)",
         End::HangUp,
         {},
         "started\nSIGTERM\nservices answer\nended\n",
         129,
         nullptr},
        {"Ctrl-C, then its terminal closed", End::CtrlCThenHangUp, kLongQuit,
         "started\nSIGTERM\nSIGTERM\nservices answer\nended\n", 130, nullptr},
        {"a background job ended by SIGTERM",
         End::TermInBackground,
         {},
         "started\nSIGTERM\nservices answer\nended\n",
         143,
         nullptr},
        {"the application killed outright",
         End::ApplicationKilled,
         {},
         "started\n",
         137,
         "run: the application was killed (SIGKILL"},
        {"the application's own quit",
         End::ApplicationQuits,
         {},
         "started\nSIGTERM\nservices answer\nended\n",
         0,
         nullptr},
        // The kernel asks each to end as the run goes: the services are gone by the time the
        // stand-in ends its quit.
        {"the run killed outright",
         End::RunKilled,
         {0.2, false},
         "started\nSIGTERM\nended\n",
         128 + SIGKILL,
         nullptr},
        {"an application that does not quit",
         End::ApplicationHangs,
         {-1, false},
         "started\nSIGTERM\n",
         129,
         "run: the application did not end within 2 s of its quit"},
    };
    RunRig rig;
    ASSERT_GT(rig.port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.writeStandIn(c.standIn);
        RunRig::Options options;
        options.ctrlCIgnored = c.end == End::TermInBackground;
        options.quitBound = kQuitBound;
        const pid_t run = rig.start(options);
        ASSERT_GT(run, 0);
        const auto app = rig.awaitStandIn(run);
        ASSERT_TRUE(app) << "the application was not started (after the case before)\n"
                         << rig.output();
        // The application in a session of its own: a terminal's signals reach it through the
        // run only. The run's own child, with nothing between them that handles signals.
        EXPECT_NE(::getsid(app->pid), ::getsid(run));
        EXPECT_EQ(app->parent, run);

        const auto ended = Clock::now();
        switch (c.end) {
            case End::HangUp:
            case End::ApplicationHangs:
                ::kill(run, SIGHUP);
                break;
            case End::CtrlC:
                ::kill(-run, SIGINT);
                break;
            case End::TwoCtrlC:
                ::kill(-run, SIGINT);
                std::this_thread::sleep_for(100ms);
                ::kill(-run, SIGINT);
                break;
            case End::CtrlCThenHangUp:
                ::kill(-run, SIGINT);
                std::this_thread::sleep_for(100ms);
                ::kill(run, SIGHUP);
                break;
            case End::TermInBackground:
                ::kill(-run, SIGINT);  // ignored, as the job's shell made it
                ::kill(run, SIGTERM);
                break;
            case End::ApplicationQuits:
                ::kill(app->pid, SIGTERM);
                break;
            case End::ApplicationKilled:
                ::kill(app->pid, SIGKILL);
                break;
            case End::RunKilled:
                ::kill(run, SIGKILL);
                break;
        }
        const auto status = RunRig::awaitEnd(run, 30s);
        const double runEnded = secondsSince(ended);
        const bool gone = testsupport::pollUntil([&] { return rig.nothingLeft(app->pid); }, 10s);
        const double allGone = secondsSince(ended);
        std::cout << c.name << ": the run ended " << runEnded << " s after, and all it started "
                  << allGone << " s after\n";
        const std::string said = rig.output();
        ASSERT_TRUE(status) << "the run did not end\n" << said;
        EXPECT_EQ(contents(rig.log), c.log) << said;
        EXPECT_EQ(shellStatus(*status), c.status) << said;
        EXPECT_TRUE(gone) << "something the run started still runs or listens\n" << said;
        if (c.said != nullptr) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        // Bash's own line about a job a signal ended (with the job's whole command) is not
        // the run's to show.
        EXPECT_EQ(said.find("Killed"), std::string::npos) << said;
        EXPECT_EQ(said.find("start.sh: line"), std::string::npos) << said;
        if (c.end == End::TwoCtrlC || c.end == End::CtrlCThenHangUp) {
            EXPECT_LT(allGone, kQuitBound) << "not ended within the run's bound";
        }
        if (c.end == End::RunKilled) {
            EXPECT_LT(allGone, 1.0) << "left running past a second";
        }
        rig.clearAway(app->pid);
    }
}

// A run that finds what it needs taken stops before it starts anything, says what holds it, and
// touches nothing of the holder's: another run's services and log, a service started by hand,
// another program's socket.
TEST(RunScript, PortsOrAFolderTakenAreNamedAndTheirHoldersLeftAlone) {
    enum class Holder { AnotherRun, AnotherRunInTheSameFolder, ServiceByHand, OtherProgram };
    struct Case {
        const char* name;
        Holder holder;
    };
    const Case cases[] = {
        {"another run on the same ports", Holder::AnotherRun},
        {"another run on other ports, with the same kit service folder",
         Holder::AnotherRunInTheSameFolder},
        {"the local service started by hand on the run's port", Holder::ServiceByHand},
        {"another program on the kit service's port", Holder::OtherProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rig;
        ASSERT_GT(rig.port, 0);
        rig.writeStandIn({});
        pid_t first = 0;
        std::optional<RunRig::Started> firstApp;
        std::optional<testsupport::ChildProcess> byHand;
        int socket = -1;
        std::vector<std::string> expected;  // what the second run says
        RunRig::Options second;
        second.out = "second.out";
        switch (c.holder) {
            case Holder::AnotherRun:
            case Holder::AnotherRunInTheSameFolder: {
                first = rig.start({});
                ASSERT_GT(first, 0);
                firstApp = rig.awaitStandIn(first);
                ASSERT_TRUE(firstApp) << rig.output();
                if (c.holder == Holder::AnotherRun) {
                    for (const auto& [port, setting, program] :
                         {std::tuple{rig.port, "ORVANE_SERVICE_PORT", "orvane-service"},
                          std::tuple{rig.kitPort, "ORVANE_KIT_SERVICE_PORT",
                                     "orvane-kit-service"}}) {
                        expected.push_back("run: port " + std::to_string(port) + " (" + setting +
                                           ") is taken by " + program + " (pid ");
                    }
                    expected.push_back("a service of another run still going (pid " +
                                       std::to_string(first) + ")");
                } else {
                    second.port = testsupport::freeLoopbackPort();
                    second.kitPort = testsupport::freeLoopbackPort();
                    expected.push_back("run: another run (pid " + std::to_string(first) +
                                       ") uses " + rig.kitDir());
                }
                break;
            }
            case Holder::ServiceByHand:
                byHand.emplace(std::vector<std::string>{ORVANE_SERVICE_BINARY, "--port",
                                                        std::to_string(rig.port), "--database",
                                                        rig.build.sub("by-hand.sqlite")},
                               testsupport::ChildProcess::Environment{}, std::vector<std::string>{},
                               rig.build.sub("by-hand.out"), rig.build.sub("by-hand.err"));
                ASSERT_TRUE(testsupport::pollUntil([&] { return listening(rig.port); }, 10s))
                    << contents(rig.build.sub("by-hand.err"));
                expected.push_back("run: port " + std::to_string(rig.port) +
                                   " (ORVANE_SERVICE_PORT) is taken by orvane-service (pid " +
                                   std::to_string(byHand->pid()) +
                                   "), not started by a run that is still going: end it (kill " +
                                   std::to_string(byHand->pid()) + ")");
                break;
            case Holder::OtherProgram: {
                socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(rig.kitPort));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(
                    ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                ASSERT_EQ(::listen(socket, 4), 0);
                expected.push_back(
                    "run: port " + std::to_string(rig.kitPort) +
                    " (ORVANE_KIT_SERVICE_PORT) is taken by " +
                    std::filesystem::read_symlink("/proc/self/exe").filename().string() + " (pid " +
                    std::to_string(::getpid()) + ")");
                break;
            }
        }
        const std::string firstKitLog = contents(rig.kitDir() + "/kit-service.log");

        const pid_t run = rig.start(second);
        ASSERT_GT(run, 0);
        const auto status = RunRig::awaitEnd(run, 30s);
        const std::string said = rig.output("second.out");
        ASSERT_TRUE(status) << "the run did not stop\n" << said;
        EXPECT_EQ(shellStatus(*status), 1) << said;
        for (const std::string& line : expected) {
            EXPECT_NE(said.find(line), std::string::npos) << "not said: " << line << "\n" << said;
        }
        if (c.holder == Holder::ServiceByHand) {
            EXPECT_EQ(said.find("ORVANE_KIT_SERVICE_PORT"), std::string::npos)
                << "a free port named as taken\n"
                << said;
        }
        EXPECT_EQ(said.find("run: local service on"), std::string::npos)
            << "another's service passed for its own\n"
            << said;
        EXPECT_EQ(contents(rig.kitDir() + "/kit-service.log"), firstKitLog)
            << "another run's log was changed";

        // The holders go on.
        switch (c.holder) {
            case Holder::AnotherRun:
            case Holder::AnotherRunInTheSameFolder: {
                EXPECT_TRUE(alive(firstApp->pid));
                EXPECT_TRUE(listening(rig.port) && listening(rig.kitPort));
                ::kill(first, SIGTERM);
                const auto firstStatus = RunRig::awaitEnd(first, 30s);
                EXPECT_TRUE(firstStatus && shellStatus(*firstStatus) == 143) << rig.output();
                EXPECT_EQ(contents(rig.log), "started\nSIGTERM\nservices answer\nended\n");
                EXPECT_TRUE(
                    testsupport::pollUntil([&] { return rig.nothingLeft(firstApp->pid); }, 10s));
                rig.clearAway(firstApp->pid);
                break;
            }
            case Holder::ServiceByHand:
                EXPECT_TRUE(byHand->running());
                EXPECT_TRUE(listening(rig.port));
                break;
            case Holder::OtherProgram:
                EXPECT_TRUE(listening(rig.kitPort));
                ::close(socket);
                break;
        }
        EXPECT_EQ(runningFrom(rig.build.path()), 0);
        runningFrom(rig.build.path(), SIGKILL);
    }
}

// Two runs on the same ports started at the same moment, each from a checkout of its own: both
// find the ports free, only one local service can bind, and the run that loses names what took
// its port (the other run's service, and that run), not only that its service ended; it starts
// nothing more, and the other run goes on and ends as any run does. Held back until the other's
// service listens, the first run's service is sure to be the one that cannot bind; started as
// they come, the loser finds the port taken at its check or at its service's start, and names
// the holder either way.
TEST(RunScript, PortsTakenByARunStartedAtTheSameMomentAreNamed) {
    struct Case {
        const char* name;
        bool heldBack;  // the first run's service started only once the second's listens
    };
    const Case cases[] = {
        {"the first run's service a moment after the second's", true},
        {"both as they come", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rigs[2];
        ASSERT_GT(rigs[0].port, 0);
        rigs[1].port = rigs[0].port;
        rigs[1].kitPort = rigs[0].kitPort;
        for (const RunRig& rig : rigs) rig.writeStandIn({});
        const std::string waiting = rigs[0].build.sub("service-waiting");
        const std::string go = rigs[0].build.sub("service-go");
        if (c.heldBack) {
            const std::string service = rigs[0].build.sub("tools/service/orvane-service");
            std::filesystem::remove(service);
            std::ofstream(service)
                << "#!/bin/bash\n: >" << waiting << "\nuntil [ -e " << go
                << " ]; do sleep 0.02; done\nexec " << ORVANE_SERVICE_BINARY << " \"$@\"\n";
            ::chmod(service.c_str(), 0755);
        }
        pid_t runs[2] = {rigs[0].start({}), 0};
        ASSERT_GT(runs[0], 0);
        // Whatever a failed row left running is ended before the next starts.
        struct Clear {
            const RunRig (&rigs)[2];
            const pid_t (&runs)[2];
            ~Clear() {
                for (int i : {0, 1}) {
                    if (runs[i] > 0) ::kill(-runs[i], SIGKILL);
                    runningFrom(rigs[i].build.path(), SIGKILL);
                }
                for (int i : {0, 1}) {
                    if (runs[i] > 0) ::waitpid(runs[i], nullptr, 0);
                }
            }
        } clear{rigs, runs};
        if (c.heldBack) {
            ASSERT_TRUE(
                testsupport::pollUntil([&] { return std::filesystem::exists(waiting); }, 30s))
                << rigs[0].output();
        }
        runs[1] = rigs[1].start({});
        ASSERT_GT(runs[1], 0);
        if (c.heldBack) {
            const bool up = testsupport::pollUntil(
                [&] { return rigs[1].output().find("run: local service on") != std::string::npos; },
                30s);
            std::ofstream{go};
            ASSERT_TRUE(up) << rigs[1].output();
        }

        int loser = -1;
        int status = 0;
        ASSERT_TRUE(testsupport::pollUntil(
            [&] {
                for (int i : {0, 1}) {
                    if (::waitpid(runs[i], &status, WNOHANG) == runs[i]) loser = i;
                }
                return loser >= 0;
            },
            30s))
            << "neither run stopped\n"
            << rigs[0].output() << rigs[1].output();
        const int winner = 1 - loser;
        runs[loser] = 0;  // reaped
        const std::string said = rigs[loser].output();
        std::cout << c.name << ": the run started " << (loser == 0 ? "first" : "second")
                  << " lost, "
                  << (said.find("ended as it started") != std::string::npos
                          ? "as its service started"
                          : "at its check of the ports")
                  << "\n";
        EXPECT_EQ(shellStatus(status), 1) << said;
        if (c.heldBack) {
            EXPECT_EQ(loser, 0) << said;
            EXPECT_NE(said.find("run: the local service ended as it started: port " +
                                std::to_string(rigs[0].port) + " (ORVANE_SERVICE_PORT)"),
                      std::string::npos)
                << said;
        }
        for (const std::string& line :
             {"port " + std::to_string(rigs[0].port) +
                  " (ORVANE_SERVICE_PORT) is taken by orvane-service (pid ",
              "a service of another run still going (pid " + std::to_string(runs[winner]) +
                  "): end that run first"}) {
            EXPECT_NE(said.find(line), std::string::npos) << "not said: " << line << "\n" << said;
        }
        EXPECT_EQ(said.find("run: local service on"), std::string::npos) << said;
        EXPECT_EQ(runningFrom(rigs[loser].build.path()), 0) << "the run that lost left it running";
        EXPECT_TRUE(contents(rigs[loser].log).empty())
            << "the run that lost started its application";

        // The other run goes on, and ends as any run does.
        const auto app = rigs[winner].awaitStandIn(runs[winner]);
        if (!app) runs[winner] = 0;  // killed and reaped
        ASSERT_TRUE(app) << rigs[winner].output();
        EXPECT_TRUE(listening(rigs[winner].port) && listening(rigs[winner].kitPort));
        ::kill(runs[winner], SIGTERM);
        const auto ended = RunRig::awaitEnd(runs[winner], 30s);
        runs[winner] = 0;
        EXPECT_TRUE(ended && shellStatus(*ended) == 143) << rigs[winner].output();
        EXPECT_EQ(contents(rigs[winner].log), "started\nSIGTERM\nservices answer\nended\n");
        EXPECT_TRUE(
            testsupport::pollUntil([&] { return rigs[winner].nothingLeft(app->pid); }, 10s));
    }
}

// Root runs the application as the user who asked through sudo (SUDO_USER; here nobody, or
// ORVANE_DESKTOP_USER), with nothing between the run and the application: the application is the
// run's child, as that user, and the run's signals reach it alone. One Ctrl-C waits for a quit
// that takes 5 s (within the run's bound of 10 s); two Ctrl-C 30 ms apart end it at once by its
// own hand, not by an intermediary's SIGKILL.
TEST(RunScript, ThroughSudoTheApplicationIsTheRunsChildAsTheUserAndItsQuitIsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "the run changes user only when root runs it";
    const char* named = std::getenv("ORVANE_DESKTOP_USER");
    const std::string user = named != nullptr && *named != '\0' ? named : "nobody";
    const passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr) GTEST_SKIP() << "no user " << user << " on this machine";
    RunRig rig(/*openToAll=*/true);
    ASSERT_GT(rig.port, 0);
    rig.writeStandIn({5.0, true});
    // What the user runs is in the scratch folder; only a temporary folder closed to other
    // users (TMPDIR) keeps it from them.
    const std::string reach = "setpriv --reuid=" + std::to_string(entry->pw_uid) +
                              " --regid=" + std::to_string(entry->pw_gid) +
                              " --clear-groups sh -c 'test -x " + rig.build.sub("app/orvane") +
                              " && test -x " + rig.serviceAnswers + "'";
    if (std::system(reach.c_str()) != 0) {
        GTEST_SKIP() << user << " cannot reach " << rig.build.path()
                     << " (the temporary folder is closed to other users)";
    }
    struct Case {
        const char* name;
        int secondAfterMs;  // a second Ctrl-C that many milliseconds after the first; none if < 0
        const char* log;
        double atLeast;  // seconds from the first Ctrl-C to the run's end
        double atMost;
    };
    constexpr int kQuitBound = 10;
    const Case cases[] = {
        {"one Ctrl-C: the run waits for the quit", -1, "started\nSIGTERM\nservices answer\nended\n",
         4.5, kQuitBound},
        {"two Ctrl-C 30 ms apart: the second hurries the quit", 30,
         "started\nSIGTERM\nSIGTERM\nservices answer\nended\n", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.writeStandIn({5.0, true});
        ::chmod(rig.log.c_str(), 0666);
        ::chmod(rig.pidFile.c_str(), 0666);
        RunRig::Options options;
        options.sudoUser = user;
        options.quitBound = kQuitBound;
        const pid_t run = rig.start(options);
        ASSERT_GT(run, 0);
        const auto app = rig.awaitStandIn(run);
        ASSERT_TRUE(app) << rig.output();
        EXPECT_EQ(app->user, user) << rig.output();
        EXPECT_EQ(app->parent, run) << "something stands between the run and the application";

        const auto first = Clock::now();
        ::kill(-run, SIGINT);
        if (c.secondAfterMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.secondAfterMs));
            ::kill(-run, SIGINT);
        }
        const auto status = RunRig::awaitEnd(run, 30s);
        const double took = secondsSince(first);
        std::cout << c.name << ": the run ended " << took << " s after the first Ctrl-C\n";
        const std::string said = rig.output();
        ASSERT_TRUE(status) << said;
        EXPECT_EQ(shellStatus(*status), 130) << said;
        EXPECT_EQ(contents(rig.log), c.log) << said;
        EXPECT_GE(took, c.atLeast) << said;
        EXPECT_LT(took, c.atMost) << said;
        EXPECT_TRUE(testsupport::pollUntil([&] { return rig.nothingLeft(app->pid); }, 10s));
        rig.clearAway(app->pid);
    }
}

}  // namespace
