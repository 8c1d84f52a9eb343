// Start-up time of the application beside a bare Qt Widgets window, in one run: from the
// moment the process is spawned to its main window becoming viewable (mapped) and to its first
// paint reaching the X server, both seen from outside through a private Xvfb. Runs alternate
// between the two programs so that the machine's load falls on both alike; the report gives
// medians, the spread and the ratios.
//
// The first paint is the first damage the window's contents take: the X DAMAGE extension
// reports it for every top-level window, watched from its creation, before it can be mapped.
//
// The application starts with its normal configuration; its service base URL points at a
// loopback port that refuses connections, so nothing leaves the machine. Run it inside a
// private keyring so the keychain lookups of start-up are real:
//     tests/support/with-keyring.sh build-rel/bench/orvane_start_up_bench [--runs=N]
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Program {
    const char* label;
    std::string path;
    std::string title;  // of its main window
    std::vector<double> viewable;
    std::vector<double> painted;
};

struct Xvfb {
    pid_t pid = -1;
    std::string display;
};

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
            const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!set.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argp[0], actions, nullptr, argp.data(), envp.data()) != 0) return -1;
    return pid;
}

// Waits for the child to end, killing it if a termination request is not enough.
void stop(pid_t pid) {
    kill(pid, SIGTERM);
    const double deadline = monotonicSeconds() + 5;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (monotonicSeconds() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        poll(nullptr, 0, 5);
    }
}

// A private X server on a display number it picks itself and writes to the pipe.
std::optional<Xvfb> startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: it may hold the number the write end is moved to.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    Xvfb x;
    x.pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                  {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (x.pid > 0 && poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (x.pid <= 0 || number.empty()) return std::nullopt;
    x.display = ":" + number;
    return x;
}

// A loopback port bound but never listening: every connection to it is refused at once.
int refusingPort(int& socketFd) {
    socketFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

std::string windowName(Display* display, Window window) {
    char* name = nullptr;
    std::string result;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        result = name;
        XFree(name);
    }
    return result;
}

// Starts program once and records when its main window became viewable and when it was first
// painted, in seconds after the spawn. False when either did not happen within 20 seconds.
bool measureOnce(Display* display, int damageEvent, Program& program,
                 const std::map<std::string, std::string>& env) {
    const Window root = DefaultRootWindow(display);
    while (XPending(display) > 0) {
        XEvent discarded;
        XNextEvent(display, &discarded);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = monotonicSeconds();
    const pid_t pid = spawn({program.path}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) return false;

    std::map<Window, Damage> watched;
    Window main = 0;
    double viewable = 0;
    double painted = 0;
    const double deadline = start + 20;
    while (painted == 0 && monotonicSeconds() < deadline) {
        if (XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 50);
            if (XPending(display) == 0) continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const double now = monotonicSeconds();
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            // Watched from creation: a window cannot be drawn on before it is mapped.
            watched[event.xcreatewindow.window] =
                XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
            XFlush(display);
        } else if (event.type == MapNotify && event.xmap.event == root && main == 0 &&
                   windowName(display, event.xmap.window) == program.title) {
            main = event.xmap.window;
            viewable = now;
        } else if (event.type == damageEvent + XDamageNotify) {
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            if (main != 0 && damage.drawable == main) painted = now;
        }
    }
    stop(pid);
    for (const auto& [window, damage] : watched) XDamageDestroy(display, damage);
    // The windows are gone with the process; their damage objects went with them.
    XSync(display, False);
    if (painted == 0) return false;
    program.viewable.push_back(1000 * (viewable - start));
    program.painted.push_back(1000 * (painted - start));
    return true;
}

struct Summary {
    double median;
    double low;
    double high;
};

Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

int xErrorIgnored(Display*, XErrorEvent*) {
    // A window can vanish between its creation and the damage request (a short-lived helper
    // window); that is no failure of the measurement.
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    int runs = 15;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
        if (std::strncmp(argv[i], "--baseline=", 11) == 0) baseline = argv[i] + 11;
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::fprintf(stderr,
                     "note: no D-Bus session; the application's keychain finds no Secret Service "
                     "(run inside tests/support/with-keyring.sh for a real one)\n");
    }
    const auto xvfb = startXvfb();
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(xvfb->display.c_str());
    int damageEvent = 0;
    int damageError = 0;
    if (display == nullptr || !XDamageQueryExtension(display, &damageEvent, &damageError)) {
        std::fprintf(stderr, "no X display with the DAMAGE extension at %s\n",
                     xvfb->display.c_str());
        stop(xvfb->pid);
        return 1;
    }
    XSetErrorHandler(xErrorIgnored);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    int refusing = -1;
    const int port = refusingPort(refusing);
    const std::map<std::string, std::string> env = {
        {"DISPLAY", xvfb->display},
        {"QT_QPA_PLATFORM", "xcb"},
        {"ORVANE_SERVICE_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
    };

    Program app{"application", ORVANE_APP_BINARY, "Orvane", {}, {}};
    Program bare{"bare Qt window", ORVANE_BARE_WINDOW_BINARY, "Bare Qt window", {}, {}};
    Program old{"baseline build", baseline, "Orvane", {}, {}};
    std::vector<Program*> programs = {&app, &bare};
    if (!baseline.empty()) programs.push_back(&old);
    int failures = 0;
    // One unrecorded start of each first: the files they read come into the page cache.
    for (Program* program : programs) {
        Program warmUp{program->label, program->path, program->title, {}, {}};
        measureOnce(display, damageEvent, warmUp, env);
    }
    for (int i = 0; i < runs; ++i) {
        for (Program* program : programs) {
            if (!measureOnce(display, damageEvent, *program, env)) ++failures;
        }
    }
    close(refusing);
    XCloseDisplay(display);
    stop(xvfb->pid);

    for (const Program* program : programs) {
        if (program->painted.empty()) {
            std::fprintf(stderr, "%s: no window painted (%d failed runs)\n", program->label,
                         failures);
            return 1;
        }
    }
    std::printf("%-16s %6s  %28s  %28s\n", "program", "runs", "viewable ms: median [min max]",
                "painted ms: median [min max]");
    for (const Program* program : programs) {
        const Summary v = summarize(program->viewable);
        const Summary p = summarize(program->painted);
        std::printf("%-16s %6zu  %10.1f [%6.1f %7.1f]  %10.1f [%6.1f %7.1f]\n", program->label,
                    program->painted.size(), v.median, v.low, v.high, p.median, p.low, p.high);
    }
    for (const Program* program : programs) {
        if (program == &bare) continue;
        std::printf("ratio %s / bare: viewable %.2f, painted %.2f\n", program->label,
                    summarize(program->viewable).median / summarize(bare.viewable).median,
                    summarize(program->painted).median / summarize(bare.painted).median);
    }
    if (failures > 0) std::printf("%d runs showed no painted window and were left out\n", failures);
    return 0;
}
