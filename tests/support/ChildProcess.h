#pragma once
// A helper program run by a test: found in PATH and started with extra environment variables,
// its standard output and error sent to files, and ended when the object goes (SIGTERM, then
// SIGKILL if it has not gone within two seconds), so a failing test leaves nothing running. A
// test that never gets there (killed, crashed, aborted) takes it along all the same: the kernel
// sends it SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so a program that
// outlives its start must be started by a thread that does (the test's main thread). Thread: one.
//
// desktopSessionVariables() names what points a program at the user's own desktop session: its
// sound server, session bus, keyring and display. A private server and the test's clients of it
// have each of them replaced or removed.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

inline const std::vector<std::string>& desktopSessionVariables() {
    static const std::vector<std::string> names{
        // The sound server: PulseAudio's, and PipeWire's (its own and its PulseAudio server's).
        "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_COOKIE", "PULSE_SINK", "PULSE_SOURCE",
        "PULSE_CLIENTCONFIG", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH", "PIPEWIRE_REMOTE",
        "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_CONFIG_DIR",
        // The session bus and the keyring, and the agents a keyring daemon may stand in for.
        "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK",
        // The display.
        "DISPLAY", "WAYLAND_DISPLAY"};
    return names;
}

class ChildProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts argv with the caller's environment, the variables in env set (replacing any of the
    // same name) and those in unset removed. started() says whether it could be started.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                 const std::vector<std::string>& unset, const std::string& stdoutPath,
                 const std::string& stderrPath) {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const auto& [key, value] : env) drop = drop || key == name;
            for (const auto& key : unset) drop = drop || key == name;
            if (!drop) entries.push_back(entry);
        }
        for (const auto& [key, value] : env) entries.push_back(key + "=" + value);

        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& arg : args) argp.push_back(arg.data());
        argp.push_back(nullptr);
        if (args.empty()) return;
        const std::string program = findProgram(args[0]);
        if (program.empty()) return;

        // Everything the child needs is ready before the fork: between it and the exec, only
        // calls that are safe in a child of a threaded process.
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t parent = ::getpid();
        if (in >= 0 && out >= 0 && err >= 0) pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the thread that started it, even when that thread died before this line:
            // then it ends as the kernel would have ended it.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
            if (::getppid() != parent) ::kill(::getpid(), SIGKILL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
                ::dup2(err, STDERR_FILENO) < 0) {
                ::_exit(127);
            }
            ::execve(program.c_str(), argp.data(), envp.data());
            ::_exit(127);
        }
        for (const int fd : {in, out, err}) {
            if (fd >= 0) ::close(fd);
        }
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // True while the program has not exited.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == 0) return true;
        if (ended == pid_) status_ = status;
        pid_ = -1;
        return false;
    }

    // How the program ended (a waitpid() status), once running() or stop() found it gone.
    std::optional<int> status() const { return status_; }

    // Sends the signal, as another program (or the desktop) would; false when it has exited.
    bool signal(int number) { return running() && ::kill(pid_, number) == 0; }

    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!running()) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    // The executable file `name` names, searched in PATH unless it has a slash; empty if none.
    static std::string findProgram(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        const char* path = ::getenv("PATH");
        const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return {};
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testsupport
