// The test command's canary: runs a test inside a stand-in of the caller's session (the person's
// desktop session where the tests were started), and fails it when anything of the test reached
// that session. CTest runs every test through it (orvane_add_test).
//
// The stand-in session is a scratch folder whose home (HOME, and the XDG folders inside it) is
// empty and whose runtime folder (XDG_RUNTIME_DIR, 0700) holds sockets listening where a
// desktop's programs listen: the session bus (DBUS_SESSION_BUS_ADDRESS), the keyring's control
// socket, PulseAudio's and PipeWire's sockets (PULSE_SERVER, PIPEWIRE_REMOTE and their runtime
// folders name them) and a Wayland display. The X display is removed: it cannot be named by a
// socket of the canary's, and a test's own (xvfb-run's) is set after it. A test must build its
// own environment (tests/support/OwnEnvironment.h, with-keyring.sh) for itself and for what it
// starts; one that passes on the caller's bus, runtime folder or home, or uses them itself,
// connects to a canary socket or leaves something in the canary home.
//
// Every connection is recorded with the process that made it (its command line), and after the
// test the home must still be empty and the runtime folder hold the canary's sockets alone.
// Anything else is named on standard error after the line "callers-session canary: the test
// reached the caller's session", and the run exits 1 whatever the test's status; otherwise with
// the test's own status (a signal that ended it ends this process too).
//   orvane_test_callers_session <command> [args...]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ScratchDirectory.h"

namespace {

constexpr char kReached[] = "callers-session canary: the test reached the caller's session";

std::atomic<pid_t> testPid{0};

void forward(int signal) {
    const pid_t pid = testPid.load();
    if (pid > 0) ::kill(pid, signal);
}

// A listening socket at path; -1 when it cannot be made (said on standard error).
int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "callers-session canary: cannot listen at %s\n", path.c_str());
        if (fd >= 0) ::close(fd);
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "callers-session canary: cannot listen at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// What ran as pid, from its command line; "gone" when it has ended.
std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!line.empty() && line.back() == '\0') line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    return line.empty() ? "gone" : line;
}

// Takes every connection to the sockets until stopped, each recorded with its process.
class Watch {
public:
    Watch(std::vector<std::pair<std::string, int>> sockets) : sockets_(std::move(sockets)) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~Watch() {
        if (thread_.joinable()) stopAndJoin();
        for (const auto& [name, fd] : sockets_) ::close(fd);
        for (const int fd : stop_) {
            if (fd >= 0) ::close(fd);
        }
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Takes what is still waiting on the sockets, then stops.
    std::vector<std::string> stopAndJoin() {
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }

private:
    void run() {
        std::vector<pollfd> fds;
        for (const auto& [name, fd] : sockets_) fds.push_back({fd, POLLIN, 0});
        fds.push_back({stop_[0], POLLIN, 0});
        bool stopping = false;
        while (!stopping) {
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            stopping = (fds.back().revents & POLLIN) != 0;
            for (size_t i = 0; i < sockets_.size(); ++i) {
                if (stopping || (fds[i].revents & POLLIN) != 0) takeAll(sockets_[i]);
            }
        }
    }
    void takeAll(const std::pair<std::string, int>& socket) {
        for (;;) {
            const int connection = ::accept4(socket.second, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            ucred peer{};
            socklen_t length = sizeof peer;
            std::string who = "an unknown process";
            if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
                who = "process " + std::to_string(peer.pid) + " (" + commandOf(peer.pid) + ")";
            }
            ::close(connection);
            std::lock_guard<std::mutex> lock(mutex_);
            reached_.push_back(socket.first + ": " + who);
        }
    }

    std::vector<std::pair<std::string, int>> sockets_;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::string> reached_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <command> [args...]\n", argv[0]);
        return 2;
    }
    testsupport::ScratchDirectory session;
    const std::string home = session.sub("home");
    const std::string run = session.sub("run");
    for (const std::string& folder : {home, run, run + "/pulse", run + "/keyring"}) {
        ::mkdir(folder.c_str(), 0700);
    }
    const std::vector<std::pair<std::string, std::string>> places{
        {"the session bus", run + "/bus"},
        {"the keyring", run + "/keyring/control"},
        {"the PulseAudio server", run + "/pulse/native"},
        {"the PipeWire server", run + "/pipewire-0"},
        {"the Wayland display", run + "/wayland-0"}};
    std::vector<std::pair<std::string, int>> sockets;
    for (const auto& [name, path] : places) {
        const int fd = listenAt(path);
        if (fd < 0) return 1;
        sockets.emplace_back(name + " (" + path + ")", fd);
    }

    // The caller's session as a desktop names it to its programs.
    const std::vector<std::pair<const char*, std::string>> caller{
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_RUNTIME_DIR", run},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/bus"},
        {"GNOME_KEYRING_CONTROL", run + "/keyring"},
        {"PULSE_SERVER", "unix:" + run + "/pulse/native"},
        {"PULSE_RUNTIME_PATH", run + "/pulse"},
        {"PIPEWIRE_RUNTIME_DIR", run},
        {"PIPEWIRE_REMOTE", run + "/pipewire-0"},
        {"WAYLAND_DISPLAY", run + "/wayland-0"}};
    for (const auto& [name, value] : caller) ::setenv(name, value.c_str(), 1);
    // An X display is the one thing of a session no socket here can stand for; a session's own
    // mark is never the caller's to give.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "ORVANE_TEST_OWN_SESSION"}) {
        ::unsetenv(name);
    }

    Watch watch(std::move(sockets));
    struct sigaction forwarding {};
    forwarding.sa_handler = forward;
    ::sigemptyset(&forwarding.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        ::sigaction(signal, &forwarding, nullptr);
    }
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Ends with the canary (CTest's time-out kills it).
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "callers-session canary: cannot run %s: %s\n", argv[1],
                     std::strerror(errno));
        ::_exit(127);
    }
    if (child < 0) {
        std::perror("callers-session canary: fork");
        return 1;
    }
    testPid = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    testPid = 0;

    std::vector<std::string> reached = watch.stopAndJoin();
    const std::vector<std::string> canaries{
        "bus", "keyring", "keyring/control", "pulse", "pulse/native", "pipewire-0", "wayland-0"};
    for (const auto& [folder, kind] : {std::pair{home, "left in the caller's home"},
                                       std::pair{run, "left in the caller's runtime folder"}}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string relative = std::filesystem::relative(it->path(), folder).string();
            if (folder == run &&
                std::find(canaries.begin(), canaries.end(), relative) != canaries.end()) {
                continue;
            }
            reached.push_back(std::string(kind) + ": " + relative);
        }
    }
    if (!reached.empty()) {
        std::fprintf(stderr, "%s:\n", kReached);
        for (const auto& line : reached) std::fprintf(stderr, "  %s\n", line.c_str());
        return 1;
    }
    if (WIFSIGNALED(status)) {
        std::fflush(nullptr);
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
