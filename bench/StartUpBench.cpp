// Start-up time of the application beside a bare Qt Widgets window of the same size, in one run:
// from the moment the process is spawned to its main window becoming viewable (mapped), to its
// first paint reaching the X server, and to the window being visually complete, all seen from
// outside through a private Xvfb. Runs alternate between the two programs so that the machine's
// load falls on both alike; the report gives medians, the spread, the ratios and the load average
// around the run.
//
// The first paint is the first damage the window's contents take: the X DAMAGE extension
// reports it for every top-level window, watched from its creation, before it can be mapped.
//
// Visually complete is when the window's top band (the application's top bar: logo, banners,
// side bar) and bottom band (its history row) first show their final picture. Each damage that
// reaches a band has the band read back (XGetImage), labelled with the time the damage was seen,
// for a fixed time after the first paint. The last picture read is the final one; pixels that
// still change in the last stretch of that time (a clock's seconds, a busy indicator) are left
// out of the comparison, and a run where they are more than a few percent of a band counts as
// unsettled. The time is the label of the first picture after which every picture read matches
// the final one. The bare window is measured the same way, at the size the application's window
// was seen at in its unrecorded first start.
//
// The application starts with its normal configuration; its service base URL points at a
// loopback port that refuses connections, so nothing leaves the machine. Run it inside a
// private keyring so the keychain lookups of start-up are real:
//     tests/support/with-keyring.sh build-rel/bench/orvane_start_up_bench [--runs=N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    std::vector<std::string> arguments;
    std::vector<double> viewable;
    std::vector<double> painted;
    std::vector<double> complete;
    int width = 0;  // of its main window, as last seen
    int height = 0;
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

// A private X server on a display number it picks itself and writes to the pipe. Its screen is
// larger than the windows measured: a band off the screen cannot be read back.
std::optional<Xvfb> startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: it may hold the number the write end is moved to.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    Xvfb x;
    x.pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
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

// The bands whose final picture makes the window visually complete: the application's top bar
// lies in the top one, its history row in the bottom one (both with the layout's margins).
constexpr int kTopBandHeight = 60;
constexpr int kBottomBandHeight = 250;
constexpr int kBands = 2;
// How long a run watches the window after its first paint, and the last stretch of that time in
// which pixels that change count as ever-changing rather than as still being drawn.
constexpr double kWatchSeconds = 3.5;
constexpr double kRestlessSeconds = 1.5;
constexpr size_t kRestlessMargin = 2;
// More ever-changing rows than this share of a band: the window had not settled.
constexpr double kMostRestlessShare = 0.2;

struct BandRows {
    int y;
    int height;
};

BandRows bandRows(int band, int windowHeight) {
    if (band == 0) return {0, std::min(kTopBandHeight, windowHeight)};
    const int height = std::min(kBottomBandHeight, windowHeight);
    return {windowHeight - height, height};
}

// One band's pixels (32 bits each), read back after a damage that reached it.
struct Picture {
    double seen;  // when the damage was seen, in seconds after the spawn
    std::vector<uint32_t> pixels;
};

std::optional<std::vector<uint32_t>> readBand(Display* display, Window window, int width,
                                              BandRows rows) {
    XImage* image = XGetImage(display, window, 0, rows.y, static_cast<unsigned>(width),
                              static_cast<unsigned>(rows.height), AllPlanes, ZPixmap);
    // Null when the rows are not all on the screen.
    if (image == nullptr) return std::nullopt;
    std::optional<std::vector<uint32_t>> pixels;
    if (image->bits_per_pixel == 32) {
        pixels.emplace(static_cast<size_t>(width) * static_cast<size_t>(rows.height));
        for (int y = 0; y < rows.height; ++y) {
            std::memcpy(pixels->data() + static_cast<size_t>(y) * static_cast<size_t>(width),
                        image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line,
                        static_cast<size_t>(width) * sizeof(uint32_t));
        }
    }
    XDestroyImage(image);
    return pixels;
}

// When one band first showed its final picture (seconds after the spawn), or nothing when
// too much of it never settled. pictures is in the order they were read, each width pixels wide.
std::optional<double> bandComplete(const std::vector<Picture>& pictures, size_t width, double end) {
    if (pictures.empty() || width == 0) return std::nullopt;
    const std::vector<uint32_t>& last = pictures.back().pixels;
    const size_t rows = last.size() / width;
    // Ever-changing: the rows of pixels that differ from the final picture in any picture shown
    // during the last stretch (the one showing at its start included), and the rows next to
    // them. Whole rows, so that a live text's line is left out as a whole: a clock writes its
    // first text only at its first tick, which is its own rule, not drawing still under way.
    std::vector<bool> restless(rows, false);
    size_t first = pictures.size() - 1;
    while (first > 0 && pictures[first].seen > end - kRestlessSeconds) --first;
    for (size_t i = first; i < pictures.size(); ++i) {
        for (size_t p = 0; p < last.size(); ++p) {
            if (pictures[i].pixels[p] == last[p]) continue;
            const size_t row = p / width;
            for (size_t r = row - std::min(row, kRestlessMargin);
                 r < std::min(rows, row + kRestlessMargin + 1); ++r) {
                restless[r] = true;
            }
        }
    }
    const auto restlessRows =
        static_cast<size_t>(std::count(restless.begin(), restless.end(), true));
    if (static_cast<double>(restlessRows) > kMostRestlessShare * static_cast<double>(rows)) {
        std::fprintf(stderr, "a band did not settle: %zu of its %zu rows still changed\n",
                     restlessRows, rows);
        return std::nullopt;
    }
    size_t settled = 0;  // the first picture of the final run of matching ones
    for (size_t i = 0; i < pictures.size(); ++i) {
        for (size_t p = 0; p < last.size(); ++p) {
            if (!restless[p / width] && pictures[i].pixels[p] != last[p]) {
                settled = i + 1;
                break;
            }
        }
    }
    return pictures[settled].seen;
}

// Starts program once and records when its main window became viewable, when it was first
// painted and when it was visually complete, in milliseconds after the spawn. False when the
// window was not painted within 20 seconds or did not settle.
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
    std::vector<std::string> argv = {program.path};
    argv.insert(argv.end(), program.arguments.begin(), program.arguments.end());
    const double start = monotonicSeconds();
    const pid_t pid = spawn(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) return false;

    std::map<Window, Damage> watched;
    Window main = 0;
    int width = 0;
    int height = 0;
    double viewable = 0;
    double painted = 0;
    std::vector<Picture> pictures[kBands];
    const double deadline = start + 20;
    double now = start;
    while (now < (painted == 0 ? deadline : painted + kWatchSeconds)) {
        if (XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 20);
        }
        // Every event that came, then one read of each band a damage reached.
        double reached[kBands] = {0, 0};
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            now = monotonicSeconds();
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                // Watched from creation: a window cannot be drawn on before it is mapped.
                watched[event.xcreatewindow.window] =
                    XDamageCreate(display, event.xcreatewindow.window, XDamageReportRawRectangles);
                XFlush(display);
            } else if (event.type == MapNotify && event.xmap.event == root && main == 0 &&
                       windowName(display, event.xmap.window) == program.title) {
                main = event.xmap.window;
                viewable = now;
                XWindowAttributes attributes{};
                XGetWindowAttributes(display, main, &attributes);
                width = attributes.width;
                height = attributes.height;
            } else if (event.type == damageEvent + XDamageNotify) {
                const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
                if (main == 0 || damage.drawable != main) continue;
                if (painted == 0) painted = now;
                for (int band = 0; band < kBands; ++band) {
                    const BandRows rows = bandRows(band, height);
                    if (damage.area.y < rows.y + rows.height &&
                        damage.area.y + damage.area.height > rows.y) {
                        reached[band] = now;
                    }
                }
            }
        }
        now = monotonicSeconds();
        for (int band = 0; band < kBands; ++band) {
            if (reached[band] == 0) continue;
            auto pixels = readBand(display, main, width, bandRows(band, height));
            if (pixels) pictures[band].push_back({reached[band] - start, std::move(*pixels)});
        }
    }
    stop(pid);
    for (const auto& [window, damage] : watched) XDamageDestroy(display, damage);
    // The windows are gone with the process; their damage objects went with them.
    XSync(display, False);
    if (painted == 0) return false;
    program.width = width;
    program.height = height;
    double complete = 0;
    for (const std::vector<Picture>& band : pictures) {
        const std::optional<double> done =
            bandComplete(band, static_cast<size_t>(width), now - start);
        if (!done) {
            std::fprintf(stderr, "%s: %zu pictures of a band, none settled\n", program.label,
                         band.size());
            return false;
        }
        complete = std::max(complete, *done);
    }
    program.viewable.push_back(1000 * (viewable - start));
    program.painted.push_back(1000 * (painted - start));
    program.complete.push_back(1000 * complete);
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

    Program app{"application", ORVANE_APP_BINARY, "Orvane", {}, {}, {}, {}};
    Program bare{"bare Qt window", ORVANE_BARE_WINDOW_BINARY, "Bare Qt window", {}, {}, {}, {}};
    Program old{"baseline build", baseline, "Orvane", {}, {}, {}, {}};
    std::vector<Program*> programs = {&app, &bare};
    if (!baseline.empty()) programs.push_back(&old);
    double loadBefore[3] = {0, 0, 0};
    getloadavg(loadBefore, 3);
    int failures = 0;
    // One unrecorded start of each first: the files they read come into the page cache, and the
    // application's shows the size the bare window takes.
    for (Program* program : programs) {
        Program warmUp = *program;
        measureOnce(display, damageEvent, warmUp, env);
        if (program == &app && warmUp.width > 0) {
            bare.arguments = {"--size=" + std::to_string(warmUp.width) + "x" +
                              std::to_string(warmUp.height)};
        }
    }
    if (bare.arguments.empty()) {
        std::fprintf(stderr, "the application's window did not show in its first start\n");
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        for (Program* program : programs) {
            if (!measureOnce(display, damageEvent, *program, env)) ++failures;
        }
    }
    double loadAfter[3] = {0, 0, 0};
    getloadavg(loadAfter, 3);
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
    // Same window, same work for the X server: otherwise the ratios compare unlike things.
    if (bare.width != app.width || bare.height != app.height) {
        std::fprintf(stderr, "the bare window is %dx%d, the application's %dx%d\n", bare.width,
                     bare.height, app.width, app.height);
        return 1;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf(
        "window %dx%d; %d processors allowed; load average %.2f %.2f %.2f before, "
        "%.2f %.2f %.2f after\n",
        app.width, app.height, CPU_COUNT(&cpus), loadBefore[0], loadBefore[1], loadBefore[2],
        loadAfter[0], loadAfter[1], loadAfter[2]);
    std::printf("%-16s %4s  %26s  %26s  %26s\n", "program", "runs", "viewable ms: med [min max]",
                "painted ms: med [min max]", "complete ms: med [min max]");
    for (const Program* program : programs) {
        std::printf("%-16s %4zu", program->label, program->painted.size());
        for (const std::vector<double>* times :
             {&program->viewable, &program->painted, &program->complete}) {
            const Summary t = summarize(*times);
            std::printf("  %8.1f [%6.1f %8.1f]", t.median, t.low, t.high);
        }
        std::printf("\n");
    }
    for (const Program* program : programs) {
        if (program == &bare) continue;
        std::printf("ratio %s / bare: viewable %.2f, painted %.2f, complete %.2f\n", program->label,
                    summarize(program->viewable).median / summarize(bare.viewable).median,
                    summarize(program->painted).median / summarize(bare.painted).median,
                    summarize(program->complete).median / summarize(bare.complete).median);
    }
    if (failures > 0) {
        std::printf("%d runs showed no painted window or did not settle and were left out\n",
                    failures);
    }
    return 0;
}
