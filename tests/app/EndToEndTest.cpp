// The real application under a private X server, against the local service: a person types the
// demo account into the sign-in sheet, the volume notice follows, the main screen shows once the
// notice is acknowledged and is captured to a PNG that must not be blank; a short listening
// session runs to its end with clicks on the headphone, an ear, a band and the session panel, and
// the screen after it is captured too; signing out brings the sheet back. The sign-in sheet is
// captured while it waits for the typing. Credentials a previous sign-in stored sign in by
// themselves, without the sheet. Runs inside a private D-Bus session with its own keyring
// (with-keyring.sh).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ServiceStore.h"
#include "api/MRLockSmithKeychain.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/FreeLoopbackPort.h"
#include "tests/support/HangingServer.h"
#include "tests/support/HeardSound.h"
#include "tests/support/KeePassXCDesktop.h"
#include "tests/support/LateAnsweringPrompter.h"
#include "tests/support/LoginKeyring.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/PulseProtocolProxy.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/SkipPolicy.h"

// Xlib last: its macros (Bool, Status) clash with Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The application on a slow disk: every fsync() it makes held 3 s (tests/support/SlowFsync.c).
QProcessEnvironment slowDiskEnvironment() {
    QProcessEnvironment slow;
    slow.insert("LD_PRELOAD", ORVANE_SLOW_FSYNC_LIBRARY);
    slow.insert("ORVANE_TEST_FSYNC_DELAY_MS", "3000");
    return slow;
}

using testsupport::leftLevel;

constexpr char kDemoEmail[] = "demo@orvane.example";
constexpr char kDemoPassword[] = "e2e demo password";
// The height, in the main window, of the middle of its top bar (the logo and the side bar).
constexpr int kTopBarMiddle = 27;

// Reads a process's output until it holds pattern, or the time is up.
bool waitForOutput(QProcess& process, QByteArray& seen, const QByteArray& pattern, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains(pattern)) {
        if (timer.elapsed() > ms || process.state() == QProcess::NotRunning) {
            seen += process.readAll();
            return seen.contains(pattern);
        }
        process.waitForReadyRead(100);
        seen += process.readAll();
    }
    return true;
}

Window findWindowNamed(Display* display, Window window, const char* name) {
    char* windowName = nullptr;
    if (XFetchName(display, window, &windowName) != 0 && windowName != nullptr) {
        const bool match = std::string(windowName) == name;
        XFree(windowName);
        XWindowAttributes attributes{};
        if (match && XGetWindowAttributes(display, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            return window;
        }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            found = findWindowNamed(display, children[i], name);
        }
        if (children != nullptr) XFree(children);
    }
    return found;
}

// The named window once it is shown, waiting up to 5 s; 0 when it is not.
Window awaitWindowNamed(Display* display, const char* name) {
    Window found = 0;
    for (int i = 0; i < 100 && found == 0; ++i) {
        found = findWindowNamed(display, DefaultRootWindow(display), name);
        if (found == 0) QThread::msleep(50);
    }
    return found;
}

// Gives the named top-level window the keyboard and presses Return until expected shows in the
// application's output.
bool pressReturnOn(Display* display, const char* name, QProcess& app, QByteArray& output,
                   const QByteArray& expected) {
    const Window target = awaitWindowNamed(display, name);
    if (target == 0) return false;
    const KeyCode enter = XKeysymToKeycode(display, XK_Return);
    for (int attempt = 0; attempt < 10 && !output.contains(expected); ++attempt) {
        XSetInputFocus(display, target, RevertToParent, CurrentTime);
        XSync(display, False);
        QThread::msleep(200);
        XTestFakeKeyEvent(display, enter, True, 0);
        XTestFakeKeyEvent(display, enter, False, 0);
        XFlush(display);
        waitForOutput(app, output, expected, 1000);
    }
    return output.contains(expected);
}

// Waits (bounded) until a sheet has the keyboard (or, with wanted false, until none has): a
// window transient for the main window; the application gives it the focus when it shows.
bool waitForSheetFocus(Display* display, bool wanted = true) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        Window owner = 0;
        const bool sheet =
            focus != None && focus != PointerRoot && XGetTransientForHint(display, focus, &owner);
        if (sheet == wanted) return true;
        if (timer.elapsed() > 5000) return false;
        QThread::msleep(20);
    }
}

// Types text with real key events into the focused field of the sheet that has the keyboard,
// pressing Shift for the characters that need it.
bool typeIntoSheet(Display* display, const std::string& text) {
    if (!waitForSheetFocus(display)) return false;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (const char c : text) {
        const KeySym symbol = c == '\t'   ? XK_Tab
                              : c == '\r' ? XK_Return
                                          : static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (code == 0) return false;
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
        if (shifted) XTestFakeKeyEvent(display, shift, True, 0);
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
        if (shifted) XTestFakeKeyEvent(display, shift, False, 0);
    }
    XFlush(display);
    return true;
}

// Captures the whole screen to path once it shows more than a few colours (a blank capture is the
// server's one background colour), or as it is when that has not happened by the deadline's
// 10 seconds. Answers how many colours a sample of the capture holds.
size_t captureScreen(Display* display, const QString& path, const QElapsedTimer& deadline) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, root, &attributes) == 0) return 0;
    QImage shot(attributes.width, attributes.height, QImage::Format_RGB32);
    std::set<unsigned long> colours;
    for (bool first = true; first || (colours.size() <= 8 && deadline.elapsed() < 10000);
         first = false) {
        if (!first) QThread::msleep(50);
        colours.clear();
        XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                shot.setPixel(x, y, static_cast<QRgb>(pixel | 0xff000000UL));
                if ((x % 4 == 0) && (y % 4 == 0)) colours.insert(pixel);
            }
        }
        XDestroyImage(image);
    }
    QDir().mkpath(QFileInfo(path).path());
    if (!shot.save(path, "PNG")) return 0;
    return colours.size();
}

size_t captureScreen(Display* display, const QString& path) {
    QElapsedTimer deadline;
    deadline.start();
    return captureScreen(display, path, deadline);
}

// Captures once a window just mapped has drawn itself and what it shows stands still (two
// captures alike), or as it is after five seconds.
size_t captureSettledScreen(Display* display, Window window, const QString& path) {
    QElapsedTimer deadline;
    deadline.start();
    XWindowAttributes attributes{};
    while ((XGetWindowAttributes(display, window, &attributes) == 0 ||
            attributes.map_state != IsViewable) &&
           deadline.elapsed() < 5000) {
        QThread::msleep(20);
    }
    size_t colours = captureScreen(display, path);
    QImage previous(path);
    while (deadline.elapsed() < 5000) {
        QThread::msleep(100);
        colours = captureScreen(display, path);
        QImage current(path);
        if (current == previous) break;
        previous = std::move(current);
    }
    return colours;
}

// The pointer moved to `at` of the window, as a person's hand moves it there.
void movePointerTo(Display* display, Window window, QPoint at) {
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), at.x(), at.y(), &x, &y,
                          &child);
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XFlush(display);
}

// A click with the first button at (x, y) of the window, after the pointer has moved there.
void clickIn(Display* display, Window window, int x, int y) {
    movePointerTo(display, window, QPoint(x, y));
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

// The window that has the keyboard and its size (a sheet or dialog once it has shown).
Window focusedWindow(Display* display, XWindowAttributes& attributes) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    if (XGetWindowAttributes(display, focus, &attributes) == 0) return 0;
    return focus;
}

// Saves the part of a screenshot that a window's rectangle covers.
bool saveWindowPart(Display* display, Window window, const QRect& part, const QString& screenshot,
                    const QString& path) {
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), part.x(), part.y(), &x, &y,
                          &child);
    return QImage(screenshot).copy(QRect(QPoint(x, y), part.size())).save(path, "PNG");
}

QString screenshotPath(const char* name) {
    return QFileInfo(QString::fromUtf8(ORVANE_SCREENSHOT_PATH)).path() + "/" + name;
}

// The application under test: the one built here, or the one ORVANE_TEST_APP_BINARY names (an
// older build, to show what a test finds there).
QString appBinary() {
    return qEnvironmentVariable("ORVANE_TEST_APP_BINARY", QStringLiteral(ORVANE_APP_BINARY));
}

// The copies of a secret a running process holds in its writable memory, found by reading it
// as a debugger does (/proc/<pid>/maps and /proc/<pid>/mem): every readable region that is
// writable or anonymous (the heaps, the threads' stacks, the libraries' data), read with the
// process stopped so that what is read is one moment of it. A secret is looked for as UTF-8 (what
// a QByteArray, a std::string or a D-Bus message holds) and as UTF-16LE (a QString).
struct SecretCopy {
    std::string secret;    // which secret ("password", "token")
    std::string encoding;  // "UTF-8" or "UTF-16LE"
    std::size_t size = 0;  // its length in bytes
    std::string region;    // the region's line in the maps
    std::uintptr_t address = 0;
    std::string before;  // the bytes before and after the copy as they are in memory
    std::string after;
};

// A secret to look for: what it is called in the messages, and its text.
struct Secret {
    std::string name;
    std::string text;
};

std::string utf16le(const std::string& ascii) {
    std::string wide;
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// Printable characters as they are, everything else as \xNN: a D-Bus header, a JSON object or a
// QString's neighbours show for what they are.
std::string shown(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

std::string describe(const SecretCopy& copy) {
    std::ostringstream text;
    text << copy.secret << " (" << copy.encoding << ") at 0x" << std::hex << copy.address
         << std::dec << " in " << copy.region << "\n    before: " << shown(copy.before)
         << "\n    after:  " << shown(copy.after);
    return text.str();
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Which library keeps a copy, told by what surrounds it; nothing when it is not one of these.
// Each is Qt's own storage, which it frees without overwriting and our code cannot reach. Every
// other copy is the application's.
std::optional<std::string> keptByALibrary(const SecretCopy& copy) {
    if (copy.encoding != "UTF-8") return std::nullopt;
    // Qt's HTTP request as its network thread writes it to the socket: the request line and the
    // headers (the token in "Authorization: Bearer"), then the body (the password as a member
    // of the sign-in's JSON), in one buffer, which a later request may have reused for its own
    // head (NULs pad what it did not overwrite). Our code hands Qt the headers and the body
    // apart, and never holds a request line.
    for (const char* method : {"POST /", "GET /"}) {
        const auto line = copy.before.rfind(method);
        if (line == std::string::npos) continue;
        const auto head = copy.before.find(" HTTP/1.1\r\n", line);
        const auto end = copy.before.find("\r\n\r\n", line);
        if (head == std::string::npos) continue;
        const bool inHead = end == std::string::npos && endsWith(copy.before, "Bearer ");
        const bool inBody =
            end != std::string::npos && endsWith(copy.before, "\":\"") &&
            std::all_of(copy.before.begin() + static_cast<std::ptrdiff_t>(end), copy.before.end(),
                        [](char c) {
                            return c == '\0' || c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7f);
                        });
        if (inHead || inBody) return "Qt's HTTP request as written to the socket";
    }
    // The sign-in reply's body ("token": a member of its JSON) as Qt's network thread read it
    // from the socket, in memory that thread allocated: our code reads replies on the main
    // thread, whose allocations are all in [heap].
    if (endsWith(copy.before, "\"token\":\"") && copy.after.rfind('"', 0) == 0 &&
        copy.region.find("[heap]") == std::string::npos)
        return "the sign-in reply as Qt's network thread read it";
    // The sign-in reply as Qt's JSON parser stores it (QJsonDocument's CBOR container, which
    // platform::Json reads): each string as its length in 8 bytes, then its bytes, the member's
    // name "token" before its value. Wiping it would take a JSON parser of our own.
    // (What pads the name to 8 bytes is whatever was there before.)
    const auto length = [](std::size_t size) {
        std::string bytes;
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>((size >> (8 * i)) & 0xff);
        return bytes;
    };
    const std::string& before = copy.before;
    if (copy.secret == "token" && before.size() >= 24 &&
        before.compare(before.size() - 24, 13, length(5) + "token") == 0 &&
        endsWith(before, length(copy.size)))
        return "the sign-in reply as Qt's JSON parser stores it";
    return std::nullopt;
}

// Stops pid (SIGSTOP) until it goes: the process reads as one moment, and a test's checks run on
// what it holds then. Waits (bounded) until the kernel shows it stopped.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid) : pid_(pid) {
        if (::kill(pid_, SIGSTOP) != 0) return;
        stopped_ = true;
        testsupport::pollUntil([this] { return state() == 'T' || state() == 't'; },
                               std::chrono::seconds(5));
    }
    ~StoppedProcess() {
        if (stopped_) ::kill(pid_, SIGCONT);
    }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

private:
    char state() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    }

    pid_t pid_;
    bool stopped_ = false;
};

// Every copy of secrets in pid's writable memory, or nothing when its memory cannot be read.
std::optional<std::vector<SecretCopy>> secretCopiesIn(pid_t pid,
                                                      const std::vector<Secret>& secrets) {
    constexpr std::size_t kAround = 400;  // bytes shown each side of a copy
    struct Needle {
        const Secret* secret;
        std::string encoding;
        std::string bytes;
    };
    std::vector<Needle> needles;
    std::size_t longest = 0;
    for (const Secret& secret : secrets) {
        needles.push_back({&secret, "UTF-8", secret.text});
        needles.push_back({&secret, "UTF-16LE", utf16le(secret.text)});
        longest = std::max(longest, 2 * secret.text.size());
    }
    const StoppedProcess stopped(pid);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        if (mem >= 0) ::close(mem);
        return std::nullopt;
    }
    std::vector<SecretCopy> copies;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        const bool anonymous = path.empty() || path.rfind("[heap]", 0) == 0 ||
                               path.rfind("[stack", 0) == 0 || path.rfind("[anon", 0) == 0;
        if (perms.size() < 2 || perms[0] != 'r' || !(perms[1] == 'w' || anonymous)) continue;
        const auto dash = range.find('-');
        const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Read a piece at a time (a thread's stack, a heap's arena are megabytes), each with
        // what a copy starting in it, and the bytes shown around it, reach into its neighbours.
        constexpr std::uintptr_t kPiece = 16 << 20;
        for (std::uintptr_t piece = start; piece < end; piece += kPiece) {
            const std::uintptr_t from = piece - std::min<std::uintptr_t>(piece - start, kAround);
            const std::uintptr_t to =
                std::min<std::uintptr_t>(end, piece + kPiece + longest + kAround);
            std::string bytes(to - from, '\0');
            const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
            if (got <= 0) break;
            bytes.resize(static_cast<std::size_t>(got));
            const std::size_t first = piece - from;
            const std::size_t last = std::min<std::size_t>(bytes.size(), first + kPiece);
            for (const Needle& needle : needles) {
                for (std::size_t at = bytes.find(needle.bytes, first);
                     at != std::string::npos && at < last; at = bytes.find(needle.bytes, at + 1)) {
                    SecretCopy copy;
                    copy.secret = needle.secret->name;
                    copy.encoding = needle.encoding;
                    copy.size = needle.bytes.size();
                    copy.region = line;
                    copy.address = from + at;
                    const std::size_t shownFrom = at >= kAround ? at - kAround : 0;
                    copy.before = bytes.substr(shownFrom, at - shownFrom);
                    copy.after = bytes.substr(at + needle.bytes.size(), kAround);
                    copies.push_back(std::move(copy));
                }
            }
        }
    }
    ::close(mem);
    return copies;
}

// The keyring's service the application runs with here.
std::string keychainServiceHere() {
    return qEnvironmentVariable("ORVANE_KEYCHAIN_SERVICE", QStringLiteral("com.mireth.orvane"))
        .toStdString();
}

// Whether the keyring holds account of that service, as a store made now reads it.
bool heldInTheKeyring(const char* account) {
    return !platform::makeSecretStore(keychainServiceHere())->lookup(account).secret.empty();
}

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (display != nullptr) XCloseDisplay(display);
        for (QProcess* p : {&app, &service, &xserver}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) {
                    p->kill();
                    p->waitForFinished(3000);
                }
            }
        }
    }

    // A private X server. Xvfb takes a free display number itself (under its lock file) and
    // writes it to standard output once it accepts clients, so runs at the same time can never
    // share a display, as they could when a number was picked here and then started.
    void startXServer(const char* screen = "1280x800x24") {
        startXServerAs(xserver, displayName, display, screen);
    }

    // Another private X server, its name and the test's connection to it (a second instance's
    // screen, where keys typed reach only its windows).
    static void startXServerAs(QProcess& xserver, QString& displayName, Display*& display,
                               const char* screen = "1280x800x24") {
        testsupport::endsWithThisThread(xserver);
        xserver.start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"});
        ASSERT_TRUE(xserver.waitForStarted(5000)) << "Xvfb did not start";
        QByteArray number;
        QElapsedTimer timer;
        timer.start();
        while (!number.contains('\n') && timer.elapsed() < 20000 &&
               xserver.state() != QProcess::NotRunning) {
            xserver.waitForReadyRead(100);
            number += xserver.readAllStandardOutput();
        }
        ASSERT_TRUE(number.contains('\n'))
            << "Xvfb named no display: " << xserver.readAllStandardError().toStdString();
        displayName = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        // On a machine loaded by parallel tests the first connection has been seen refused
        // although the server had named its display; a few more tries within a deadline.
        QElapsedTimer connecting;
        connecting.start();
        while ((display = XOpenDisplay(displayName.toLocal8Bit().constData())) == nullptr &&
               connecting.elapsed() < 5000 && xserver.state() != QProcess::NotRunning) {
            xserver.waitForFinished(100);
        }
        ASSERT_NE(display, nullptr)
            << "no connection to the X server on " << displayName.toStdString() << ": "
            << xserver.readAllStandardError().toStdString();
        // The application's windows come and go between the test's reading of them (a notice
        // closing as the tree is walked, the sheet that had the keyboard going as its hint is
        // read): Xlib's own handler would end the whole test on that error. Such a call fails and
        // the test's polling goes on; any other error still ends it. Installed once and kept, as
        // handlers set for a moment put back the one they found.
        static const XErrorHandler xlibDefault = XSetErrorHandler(goneWindowOrXlibDefault);
        xlibDefaultHandler() = xlibDefault;
    }

    static XErrorHandler& xlibDefaultHandler() {
        static XErrorHandler handler = nullptr;
        return handler;
    }
    static int goneWindowOrXlibDefault(Display* display, XErrorEvent* error) {
        if (error->error_code == BadWindow || error->error_code == BadMatch ||
            error->error_code == BadDrawable) {
            std::fprintf(stderr, "X error %d on request %d for 0x%lx: a window gone, skipped\n",
                         error->error_code, error->request_code, error->resourceid);
            return 0;
        }
        const XErrorHandler fallback = xlibDefaultHandler();
        return fallback != nullptr ? fallback(display, error) : 0;
    }

    // The X server and the local service, for a test on a private sound server of `kind`:
    // skipped (a failure where skips are) when that server is not installed. The caller returns
    // when IsSkipped().
    void startForSoundServer(testsupport::PrivatePulseServer::Kind kind) {
        ORVANE_SKIP_WITHOUT_SOUND_SERVER(kind);
        ASSERT_NO_FATAL_FAILURE(startXServer());
        startService();
    }

    // The local service with the demo account, on a port of its choosing.
    void startService(const QProcessEnvironment& extra = {}) {
        QProcessEnvironment serviceEnv = QProcessEnvironment::systemEnvironment();
        serviceEnv.insert(extra);
        serviceEnv.insert("ORVANE_SERVICE_DEMO_PASSWORD", kDemoPassword);
        service.setProcessEnvironment(serviceEnv);
        testsupport::endsWithThisThread(service);
        service.setProcessChannelMode(QProcess::MergedChannels);
        service.start(ORVANE_SERVICE_BINARY,
                      {"--port", "0", "--database", dir.filePath("service.sqlite"),
                       "--demo-account", kDemoEmail});
        ASSERT_TRUE(waitForOutput(service, serviceLog, "listening on", 10000))
            << serviceLog.toStdString();
        const auto match = QRegularExpression(R"(listening on http://127\.0\.0\.1:(\d+))")
                               .match(QString::fromUtf8(serviceLog));
        ASSERT_TRUE(match.hasMatch());
        baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(match.captured(1));
    }

    // Presses Return on the volume notice until the main screen is on, then waits (bounded) until
    // the notice is gone; redraw starts as it goes, so a capture may wait for the window beneath.
    void acknowledgeVolumeNotice(QElapsedTimer& redraw) {
        ASSERT_TRUE(pressReturnOn(display, "Notification", app, output, "main screen on"))
            << output.toStdString();
        redraw.start();
        while (findWindowNamed(display, DefaultRootWindow(display), "Notification") != 0 &&
               redraw.elapsed() < 10000) {
            QThread::msleep(20);
        }
    }

    // After a sign-in: waits for the volume notice, acknowledges it and finds the main window
    // and its geometry; redraw starts as the notice goes.
    void reachMainScreen(QElapsedTimer& redraw, Window* main, XWindowAttributes* geometry) {
        ASSERT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 25000))
            << output.toStdString();
        acknowledgeVolumeNotice(redraw);
        if (HasFatalFailure()) return;
        *main = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
        ASSERT_NE(*main, 0u);
        ASSERT_NE(XGetWindowAttributes(display, *main, geometry), 0);
    }

    // What a previous sign-in with the demo password leaves in the keychain.
    void storeDemoCredentials(const char* email = kDemoEmail) {
        ASSERT_TRUE(keychain.saveValue(MRLockSmithKeychain::kOVEmailAccount,
                                       MRLockSmithKeychain::kOVEmailKey, email));
        ASSERT_TRUE(keychain.saveValue(MRLockSmithKeychain::kOVPasswordAccount,
                                       MRLockSmithKeychain::kOVPasswordKey, kDemoPassword));
        ASSERT_TRUE(keychain.saveLoginType(MRSignInType::Mireth));
        // In the keyring before the application starts (written off this thread).
        ASSERT_TRUE(keychain.finishKeyringWork(std::chrono::seconds(10)));
    }

    // The application started with nothing in the keyring, and the person signing in on its
    // sign-in sheet by typing the demo account's e-mail and password. The volume notice follows
    // (reachMainScreen).
    void startAndSignInByTyping(const QProcessEnvironment& extra = {}) {
        ASSERT_NO_FATAL_FAILURE(clearKeychain());
        startApp(extra);
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 15000))
            << output.toStdString();
        ASSERT_TRUE(waitForSheetFocus(display)) << "no sign-in sheet has the keyboard";
        ASSERT_TRUE(typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
            << "no sign-in sheet has the keyboard";
    }

    // Nothing of account in the keyring once the application starts.
    void clearKeychain() {
        for (const char* account :
             {MRLockSmithKeychain::kOVEmailAccount, MRLockSmithKeychain::kOVPasswordAccount,
              MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVLoginTypeAccount}) {
            keychain.deleteValue(account);
        }
        ASSERT_TRUE(keychain.finishKeyringWork(std::chrono::seconds(10)));
    }

    // What the keyring holds now, as a start of the application would read it (this process's
    // keychain answers from what it read and wrote itself), with the left-behind list read anew
    // from its file, as a start reads it (this process's copy does not see the application's
    // changes).
    static std::optional<QString> inKeyring(const char* account, const char* key) {
        const std::string service =
            qEnvironmentVariable("ORVANE_KEYCHAIN_SERVICE", QStringLiteral("com.mireth.orvane"))
                .toStdString();
        return MRLockSmithKeychain(platform::makeSecretStore(service),
                                   std::make_shared<platform::SecretStoreLeftBehind>(
                                       platform::secretStoreLeftBehindPath(service)))
            .loadValue(account, key);
    }

    // unset: variables the start goes without (a start through `su -` or a service manager).
    void startApp(const QProcessEnvironment& extra = {}, const QStringList& unset = {}) {
        startAppAs(app, displayName, extra, unset);
    }

    // The application as process, on the X server displayName names.
    void startAppAs(QProcess& process, const QString& onDisplay,
                    const QProcessEnvironment& extra = {}, const QStringList& unset = {}) {
        QProcessEnvironment appEnv = QProcessEnvironment::systemEnvironment();
        appEnv.insert(extra);
        for (const QString& name : unset) appEnv.remove(name);
        appEnv.insert("DISPLAY", onDisplay);
        appEnv.insert("QT_QPA_PLATFORM", "xcb");
        appEnv.insert("ORVANE_SERVICE_BASE_URL", baseUrl);
        appEnv.insert("ORVANE_HTTP_TIMEOUT_SECONDS", "10");
        appEnv.insert("ORVANE_SESSION_SECONDS", "3");
        // The private keyring is up; on a loaded machine its first answer may take longer than
        // the default bound, and the run would go on with credentials kept in memory.
        appEnv.insert("ORVANE_KEYCHAIN_TIMEOUT_MS", "20000");
        process.setProcessEnvironment(appEnv);
        testsupport::endsWithThisThread(process);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(appBinary(), {});
        ASSERT_TRUE(process.waitForStarted(5000));
    }

    QString displayName;
    QString baseUrl;
    QByteArray serviceLog;
    QByteArray output;
    MRLockSmithKeychain keychain;
    Display* display = nullptr;
    QProcess xserver;
    QProcess service;
    QProcess app;
    QTemporaryDir dir;
};

TEST_F(EndToEndTest, TypedCredentialsSignInAndReachTheMainScreen) {
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    // A first start: nothing in the keychain.
    ASSERT_NO_FATAL_FAILURE(clearKeychain());
    startApp();

    ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 15000))
        << output.toStdString();
    ASSERT_TRUE(waitForSheetFocus(display)) << "no sign-in sheet has the keyboard";
    // The introduction goes as the sheet comes: capture once the screen has settled.
    XWindowAttributes sheetGeometry{};
    const Window sheet = focusedWindow(display, sheetGeometry);
    EXPECT_GT(captureSettledScreen(display, sheet, screenshotPath("sign-in-sheet.png")), 8u)
        << "the sign-in sheet's screenshot looks blank";
    ASSERT_TRUE(typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
        << "no sign-in sheet has the keyboard";
    // Five seconds after the sign-in reply the volume notice follows.
    ASSERT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 25000))
        << output.toStdString();
    EXPECT_TRUE(waitForOutput(service, serviceLog, "POST /ovapp/signin 200", 2000))
        << serviceLog.toStdString();
    // The keyring has it a moment later: it is written off the window's thread (bounded).
    QElapsedTimer written;
    written.start();
    while (!inKeyring(MRLockSmithKeychain::kOVEmailAccount, MRLockSmithKeychain::kOVEmailKey) &&
           written.elapsed() < 10000) {
        QThread::msleep(20);
    }
    EXPECT_EQ(inKeyring(MRLockSmithKeychain::kOVEmailAccount, MRLockSmithKeychain::kOVEmailKey),
              QString(kDemoEmail))
        << output.toStdString();

    // Acknowledge the notice with the keyboard, as a user would.
    QElapsedTimer redraw;
    acknowledgeVolumeNotice(redraw);
    if (HasFatalFailure()) return;

    const QString path = QString::fromUtf8(ORVANE_SCREENSHOT_PATH);
    // A blank capture is one colour (the server's background); the main window has many.
    EXPECT_GT(captureScreen(display, path, redraw), 8u) << "the screenshot looks blank";
    EXPECT_GT(QFileInfo(path).size(), 1000);
    EXPECT_EQ(app.state(), QProcess::Running);

    // A session, as a person starts one on the window as laid out at its first size: switch the
    // headphone on, choose the left ear and band 1, then click the session panel. The test's
    // session lasts seconds and ends by itself.
    Window main = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
    ASSERT_NE(main, 0u);
    output.clear();
    clickIn(display, main, 576, 78);   // the headphone
    clickIn(display, main, 106, 648);  // the left ear
    clickIn(display, main, 224, 263);  // band 1
    clickIn(display, main, 997, 614);  // the session panel
    ASSERT_TRUE(waitForOutput(app, output, "signal generation started", 5000))
        << output.toStdString();
    ASSERT_TRUE(waitForOutput(app, output, "signal generation stopped", 10000))
        << output.toStdString();
    // The window draws the ended session a moment after it ends: capture until the running
    // session's black timer box at the panel's top left has gone (bounded).
    const QString afterSession = screenshotPath("main-screen-after-session.png");
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, main, DefaultRootWindow(display), 845, 549, &x, &y, &child);
    QElapsedTimer ended;
    ended.start();
    size_t colours = 0;
    do {
        colours = captureScreen(display, afterSession);
    } while (QImage(afterSession).pixelColor(x, y).lightness() < 20 && ended.elapsed() < 5000);
    EXPECT_GT(colours, 8u) << "the screenshot after the session looks blank";
    EXPECT_GE(QImage(afterSession).pixelColor(x, y).lightness(), 20)
        << "the screen still shows the session running";

    // Sign out: the side bar's last icon, at the window's top right, then OK. The sign-in sheet
    // comes back; the token and the password are gone from the keychain, the e-mail stays.
    // Only what follows counts: the sheet was already presented once before the sign-in.
    output.clear();
    XWindowAttributes mainGeometry{};
    ASSERT_NE(XGetWindowAttributes(display, main, &mainGeometry), 0);
    XTranslateCoordinates(display, main, DefaultRootWindow(display), mainGeometry.width - 21,
                          kTopBarMiddle, &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    ASSERT_TRUE(pressReturnOn(display, "Sign out", app, output, "presenting LoginViewController"))
        << output.toStdString();
    // The sign-out finishes its keychain work a moment after the sheet shows (bounded).
    QElapsedTimer signOut;
    signOut.start();
    while (
        (inKeyring(MRLockSmithKeychain::kOVPasswordAccount, MRLockSmithKeychain::kOVPasswordKey) ||
         inKeyring(MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVTokenKey)) &&
        signOut.elapsed() < 10000) {
        QThread::msleep(20);
    }
    EXPECT_EQ(inKeyring(MRLockSmithKeychain::kOVEmailAccount, MRLockSmithKeychain::kOVEmailKey),
              QString(kDemoEmail));
    EXPECT_FALSE(
        inKeyring(MRLockSmithKeychain::kOVPasswordAccount, MRLockSmithKeychain::kOVPasswordKey));
    EXPECT_FALSE(inKeyring(MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVTokenKey));
}

// The window closed as the window manager's close button closes it: the last window goes, and
// the application with it.
void closeWindow(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Every way a person ends the application quits it whole: it exits by itself, at once and with
// status 0, and nothing reports a corrupt heap or (in the sanitizer build) a bad access on the
// way out, with the tone output's threads, a session's timers, a system-volume answer or a
// sign-out's keychain work under way. Each case starts the application signed in with the stored
// demo account, its sound server a private PulseAudio.
TEST_F(EndToEndTest, EveryQuitEndsCleanlyWhateverIsUnderWay) {
    if (!testsupport::onPath("pulseaudio")) {
        ORVANE_SKIP_UNLESS_PROVIDED() << "the pulseaudio server is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    testsupport::PrivatePulseServer server;
    ASSERT_EQ(server.start(), "");
    struct Resume {
        testsupport::PrivatePulseServer& server;
        ~Resume() { server.resume(); }
    } resumeAtLast{server};

    // What the person does on the main screen before quitting; false when it could not be done.
    Window main = 0;
    XWindowAttributes geometry{};
    const auto startSession = [&] {
        clickIn(display, main, 576, 78);   // the headphone
        clickIn(display, main, 106, 648);  // the left ear
        clickIn(display, main, 224, 263);  // band 1
        clickIn(display, main, 997, 614);  // the session panel
        return waitForOutput(app, output, "signal generation started", 5000);
    };
    struct Case {
        const char* name;
        const char* sessionSeconds;
        std::function<bool()> beforeQuit;
        bool closesTheWindow;  // else the sign-in sheet's Cancel quits
    };
    const Case cases[] = {
        {"a session that ran to its end", "2",
         [&] {
             return startSession() &&
                    waitForOutput(app, output, "signal generation stopped", 10000);
         },
         true},
        {"mid-tone, as the session's tone rises", "60", startSession, true},
        {"mid-session, the tone sounding", "60",
         [&] {
             if (!startSession()) return false;
             QThread::msleep(1500);  // well into the session: the tone has risen
             return true;
         },
         true},
        {"right after signing out", "60",
         [&] {
             clickIn(display, main, geometry.width - 25, kTopBarMiddle);
             return pressReturnOn(display, "Sign out", app, output,
                                  "presenting LoginViewController") &&
                    typeIntoSheet(display, "\t\t ");  // Cancel on the sign-in sheet
         },
         false},
    };
    const auto quitsCleanly = [&](const char* name) {
        SCOPED_TRACE(name);
        const bool ended = app.waitForFinished(30000);
        output += app.readAll();
        EXPECT_TRUE(ended) << "still running after the quit: " << output.toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
        for (const char* report : {"AddressSanitizer", "runtime error:", "corrupted", "double free",
                                   "free(): invalid"}) {
            EXPECT_FALSE(output.contains(report)) << output.toStdString();
        }
        if (!ended) {
            app.kill();
            app.waitForFinished(5000);
        }
    };
    const auto startSignedIn = [&](const char* sessionSeconds) {
        storeDemoCredentials();
        output.clear();
        QProcessEnvironment extra;
        extra.insert("ORVANE_SESSION_SECONDS", sessionSeconds);
        extra.insert("PULSE_SERVER", QString::fromStdString(server.address()));
        startApp(extra);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startSignedIn(c.sessionSeconds));
        QElapsedTimer redraw;
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        ASSERT_TRUE(c.beforeQuit()) << output.toStdString();
        if (c.closesTheWindow) closeWindow(display, main);
        quitsCleanly(c.name);
    }

    // The volume notice's answer on its way: the server hangs as the notice is acknowledged,
    // which sets the system volume, and the window closes before the server answers.
    ASSERT_NO_FATAL_FAILURE(startSignedIn("60"));
    ASSERT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 25000))
        << output.toStdString();
    server.pause();
    QElapsedTimer redraw;
    ASSERT_NO_FATAL_FAILURE(acknowledgeVolumeNotice(redraw));
    main = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
    ASSERT_NE(main, 0u);
    closeWindow(display, main);
    quitsCleanly("with a system-volume answer on its way");
}

// A close request on the main window is never ignored: the window manager's close (a real
// WM_DELETE_WINDOW message) ends the application the way every quit does, by itself, with status
// 0 and within the keyring's bound, whatever asks for the person over the window. Qt alone drops
// the request while a window-modal sheet or alert blocks the window.
TEST_F(EndToEndTest, ACloseRequestEndsTheApplicationWhateverSheetOrAlertShows) {
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    Window main = 0;
    XWindowAttributes geometry{};
    const auto onTheMainScreen = [&] {
        QElapsedTimer redraw;
        reachMainScreen(redraw, &main, &geometry);
        return !HasFatalFailure();
    };
    struct Case {
        const char* name;
        bool signedIn;  // else nothing is stored, and the sign-in sheet shows at the start
        std::function<bool()> bringUp;  // false when what the case closes over never showed
    };
    const Case cases[] = {
        {"the sign-in sheet at a first start", false,
         [&] {
             return waitForOutput(app, output, "presenting LoginViewController", 15000) &&
                    waitForSheetFocus(display);
         }},
        {"the volume notice after the stored sign-in", true,
         [&] {
             return waitForOutput(app, output, "presenting VolumeAdjustController", 25000) &&
                    awaitWindowNamed(display, "Notification") != 0;
         }},
        {"the change-password sheet", true,
         [&] {
             if (!onTheMainScreen()) return false;
             clickIn(display, main, geometry.width - 67, kTopBarMiddle);  // the middle icon
             return waitForOutput(app, output, "presenting ChangePasswordViewController", 5000) &&
                    waitForSheetFocus(display);
         }},
        {"the sign-out alert", true,
         [&] {
             if (!onTheMainScreen()) return false;
             clickIn(display, main, geometry.width - 25, kTopBarMiddle);  // the last icon
             return awaitWindowNamed(display, "Sign out") != 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn) {
            ASSERT_NO_FATAL_FAILURE(storeDemoCredentials());
        } else {
            ASSERT_NO_FATAL_FAILURE(clearKeychain());
        }
        output.clear();
        startApp();
        ASSERT_TRUE(c.bringUp()) << output.toStdString();
        main = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
        ASSERT_NE(main, 0u);
        QElapsedTimer closing;
        closing.start();
        closeWindow(display, main);
        // The quit waits for the keyring's work at most 3 s, and the tone's fall far less.
        const bool ended = app.waitForFinished(15000);
        output += app.readAll();
        EXPECT_TRUE(ended) << "the close request was ignored: " << output.toStdString();
        if (!ended) {
            app.kill();
            app.waitForFinished(5000);
            continue;
        }
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
        EXPECT_LT(closing.elapsed(), 6000) << output.toStdString();
        EXPECT_TRUE(output.contains("the main window was asked to close")) << output.toStdString();
    }
}

using testsupport::kKeyringPassword;
using testsupport::lockLoginCollection;
using testsupport::loginCollectionLocked;

// The person answers the keyring's prompt at last: the one still up, or else one the keyring
// shows when asked again. True once the login keyring is unlocked.
bool unlockAtThePrompt(testsupport::LateAnsweringPrompter& prompter) {
    using namespace std::chrono_literals;
    if (prompter.waiting() > 0) {
        prompter.answer();
        if (testsupport::waitUntil([] { return !loginCollectionLocked(); }, 5s)) return true;
    }
    return testsupport::unlockLoginCollection(prompter);
}

// Signed in on the sign-in sheet with the keyring unlocked, the login keyring locks (as a desktop
// locks it after some idle time); the person signs out on the side bar, and the keyring's own
// unlock prompt comes up (a stand-in prompter on the private bus: it shows the prompt and answers
// only when the test says). Nobody answers it; the person closes the main window (a real
// WM_DELETE_WINDOW). The application ends by itself, with status 0, within seconds, whatever the
// sign-out waits on. What it could not remove was listed before the keyring was asked: once the
// person answers the prompt at last (the keyring unlocked, its items readable), the next start
// shows the sign-in sheet rather than signing in with them.
TEST_F(EndToEndTest, ACloseRequestEndsTheApplicationWhileTheKeyringsUnlockPromptWaits) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    ASSERT_TRUE(unlockAtThePrompt(prompter)) << "the login keyring did not unlock";
    // The person signs in on the sign-in sheet.
    output.clear();
    ASSERT_NO_FATAL_FAILURE(startAndSignInByTyping());
    Window main = 0;
    XWindowAttributes geometry{};
    QElapsedTimer redraw;
    ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
    // The keyring's own answer, past the left-behind list: a store made now reads it in.
    const std::string keychainService = keychainServiceHere();
    const auto held = &heldInTheKeyring;
    // The sign-in's token reaches the keyring off the window's thread.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return held(MRLockSmithKeychain::kOVTokenAccount); }, 10s))
        << output.toStdString();
    // The tests after this one start from stored credentials in an unlocked keyring: what this
    // sign-out lists goes with the test (this process's own list does not see the
    // application's), and the keyring is unlocked again whatever failed.
    struct KeyringBack {
        std::string list;
        testsupport::LateAnsweringPrompter& prompter;
        ~KeyringBack() {
            QFile::remove(QString::fromStdString(list));
            if (loginCollectionLocked()) unlockAtThePrompt(prompter);
        }
    } keyringBack{platform::secretStoreLeftBehindPath(keychainService), prompter};
    ASSERT_TRUE(lockLoginCollection()) << "the login keyring did not lock";

    output.clear();  // the sign-in sheet the person signed in on is not the sign-out's
    clickIn(display, main, geometry.width - 25, kTopBarMiddle);  // the side bar's last icon
    ASSERT_TRUE(pressReturnOn(display, "Sign out", app, output, "presenting LoginViewController"))
        << output.toStdString();
    ASSERT_TRUE(testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 20s))
        << "the sign-out did not ask the keyring to unlock: " << output.toStdString();
    // Listed before the keyring was asked anything: nothing is lost by not waiting for it.
    platform::SecretStoreLeftBehind list(platform::secretStoreLeftBehindPath(keychainService));
    EXPECT_TRUE(list.contains(MRLockSmithKeychain::kOVTokenAccount));
    EXPECT_TRUE(list.contains(MRLockSmithKeychain::kOVPasswordAccount));
    // Told while the prompt waits, not once the sign-out gives up on it.
    EXPECT_TRUE(waitForOutput(app, output, "presenting SignOutPromptNotice", 10000))
        << output.toStdString();

    QElapsedTimer closing;
    closing.start();
    closeWindow(display, main);
    const bool ended = app.waitForFinished(30000);
    const qint64 closeToExit = closing.elapsed();
    output += app.readAll();
    std::cout << "close request to exit, the unlock prompt waiting: " << closeToExit << " ms\n";
    EXPECT_TRUE(ended) << "still running after the close request: " << output.toStdString();
    if (!ended) {
        app.kill();
        app.waitForFinished(5000);
    }
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_LT(closeToExit, 10000) << output.toStdString();

    // The person answers the keyring's prompt after all: the password is readable in the
    // keyring, and the next start does not use it.
    ASSERT_TRUE(unlockAtThePrompt(prompter)) << "the login keyring did not unlock";
    EXPECT_TRUE(held(MRLockSmithKeychain::kOVPasswordAccount))
        << "nothing stayed in the keyring: the next start would prove nothing";
    output.clear();
    startApp();
    ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 25000))
        << "the next start did not show the sign-in sheet: " << output.toStdString();
    EXPECT_FALSE(output.contains("presenting VolumeAdjustController")) << output.toStdString();

    // That start sees the keyring: it removes what the sign-out left there, and takes it off the
    // list once gone. The list is then all that could have held a start back, and it is lost (a
    // cleaned state folder): the start after that still finds nothing to sign in with.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return !held(MRLockSmithKeychain::kOVTokenAccount) &&
                   !held(MRLockSmithKeychain::kOVPasswordAccount);
        },
        20s))
        << "what the sign-out left is still in the keyring 20 s after the start: "
        << output.toStdString();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            platform::SecretStoreLeftBehind left(keyringBack.list);
            return !left.contains(MRLockSmithKeychain::kOVTokenAccount) &&
                   !left.contains(MRLockSmithKeychain::kOVPasswordAccount);
        },
        10s))
        << "removed, but still listed";
    const Window sheetOwner = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
    ASSERT_NE(sheetOwner, 0u);
    closeWindow(display, sheetOwner);
    ASSERT_TRUE(app.waitForFinished(10000)) << output.toStdString();
    ASSERT_TRUE(QFile::remove(QString::fromStdString(keyringBack.list)) ||
                !QFile::exists(QString::fromStdString(keyringBack.list)));
    output.clear();
    startApp();
    ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 25000))
        << "with its list lost, a start signed in with what a sign-out left: "
        << output.toStdString();
    EXPECT_FALSE(output.contains("presenting VolumeAdjustController")) << output.toStdString();
}

// A process that ends just after the person confirms Sign out (a crash, a power cut, the session
// ending: SIGKILL) at each of several delays after the key press, signed in on an unlocked
// keyring. Where the window had shown the sign-out (the sign-in sheet) before the kill, the next
// start shows the sign-in sheet rather than signing in with what was signed out, and removes the
// token and the password from the keyring. A kill before the window showed anything may leave
// the person signed in: nothing told them otherwise. Its own test in CTest
// (app_sign_out_kill_test): each delay is a start of its own.
class SignOutKillTest : public EndToEndTest {
protected:
    // The list of signed-out accounts the application keeps here.
    static std::string listHere() {
        return platform::secretStoreLeftBehindPath(keychainServiceHere());
    }

    // How a row's start signs in: by itself with the stored account (as after an earlier run's
    // sign-in), or by the person typing into the sign-in sheet.
    enum class SignIn { Stored, Typed };

    // A start after a sign-out: the sign-in sheet, never the main screen, and the token and the
    // password gone from the keyring within 20 s (what the sign-out left, the start removes).
    void expectTheSheetAndNothingLeft() {
        using namespace std::chrono_literals;
        EXPECT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 25000))
            << "the next start did not show the sign-in sheet: " << output.toStdString();
        EXPECT_FALSE(output.contains("presenting VolumeAdjustController")) << output.toStdString();
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                return !heldInTheKeyring(MRLockSmithKeychain::kOVTokenAccount) &&
                       !heldInTheKeyring(MRLockSmithKeychain::kOVPasswordAccount);
            },
            20s))
            << "the token or the password is still in the keyring 20 s after the start: "
            << output.toStdString();
    }

    // Signed in, on the main screen, nothing listed.
    void startSignedIn(Window* main, XWindowAttributes* geometry, SignIn how = SignIn::Stored) {
        using namespace std::chrono_literals;
        const QString list = QString::fromStdString(listHere());
        ASSERT_TRUE(!QFile::exists(list) || QFile::remove(list));
        output.clear();
        if (how == SignIn::Typed) {
            ASSERT_NO_FATAL_FAILURE(startAndSignInByTyping());
        } else {
            ASSERT_NO_FATAL_FAILURE(storeDemoCredentials());
            startApp();
        }
        QElapsedTimer redraw;
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, main, geometry));
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return heldInTheKeyring(MRLockSmithKeychain::kOVTokenAccount); }, 10s))
            << "the sign-in's token never reached the keyring: " << output.toStdString();
    }

    // Sign out on the side bar, confirmed with the Enter key in the alert (the output read from
    // the press on).
    void confirmSignOut(Window main, const XWindowAttributes& geometry) {
        ASSERT_NO_FATAL_FAILURE(openSignOutAlert(main, geometry));
        output.clear();
        pressReturn(display);
    }

    // Sign out on the side bar, its alert shown with the keyboard, not yet confirmed.
    void openSignOutAlert(Window main, const XWindowAttributes& geometry) {
        using namespace std::chrono_literals;
        clickIn(display, main, geometry.width - 25, kTopBarMiddle);  // the side bar's last icon
        const Window confirm = awaitWindowNamed(display, "Sign out");
        ASSERT_NE(confirm, 0u) << output.toStdString();
        XSetInputFocus(display, confirm, RevertToParent, CurrentTime);
        XSync(display, False);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(display, &focus, &revert);
                return focus == confirm;
            },
            5s))
            << "the sign-out alert never had the keyboard";
    }

    // The Enter key pressed and let go on on's keyboard.
    static void pressReturn(Display* on) {
        const KeyCode enter = XKeysymToKeycode(on, XK_Return);
        XTestFakeKeyEvent(on, enter, True, 0);
        XTestFakeKeyEvent(on, enter, False, 0);
        XFlush(on);
    }

    // Once the sign-in sheet shows, the application ends a second later: killed (a crash, a
    // power cut), or quit with a close request on the sheet.
    void endASecondAfterTheSheet(bool killed) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 10000))
            << "the sheet did not show: " << output.toStdString();
        // The person's second after the sheet shows: a time in the scenario, not a wait for a
        // condition.
        std::this_thread::sleep_for(1s);
        if (killed) {
            ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGKILL), 0);
        } else {
            const Window sheetOwner =
                findWindowNamed(display, DefaultRootWindow(display), "Orvane");
            ASSERT_NE(sheetOwner, 0u);
            closeWindow(display, sheetOwner);
        }
        ASSERT_TRUE(app.waitForFinished(10000)) << output.toStdString();
        output += app.readAll();
    }
};

TEST_F(SignOutKillTest, AProcessKilledOnceTheSignOutShowsNeverSignsInWithItAgain) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    int counted = 0;
    for (const int delay : {5, 8, 11, 15, 25, 40, 80, 300}) {
        SCOPED_TRACE("killed " + std::to_string(delay) + " ms after the key press");
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(startSignedIn(&main, &geometry));

        ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
        const auto pressed = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(pressed + std::chrono::milliseconds(delay));
        ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGKILL), 0);
        const auto killedAt = std::chrono::steady_clock::now() - pressed;
        ASSERT_TRUE(app.waitForFinished(10000));
        output += app.readAll();
        const bool shown = output.contains("presenting LoginViewController");
        std::cout << "killed "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(killedAt).count()
                  << " ms after the key press: "
                  << (shown                            ? "the sign-in sheet was shown"
                      : output.contains("signing out") ? "signing out, nothing shown yet"
                                                       : "the sign-out had not begun")
                  << "\n";

        output.clear();
        startApp();
        ASSERT_TRUE(waitForOutput(app, output, "presenting IntroductionDialog", 15000))
            << output.toStdString();
        if (shown) {
            ++counted;
            expectTheSheetAndNothingLeft();
        }
        // The next row starts from a closed application.
        app.kill();
        app.waitForFinished(10000);
    }
    EXPECT_GT(counted, 0) << "no kill came after the sign-out showed: the test proved nothing";
}

// Another process holds the list's file lock for the whole sign-out and the next start (a hung
// instance, or an older version waiting inside it on the keyring's dialog). The person confirms
// Sign out, the sheet shows, and 1 s later the application ends: killed, or quit with a close
// request on the sheet. The sign-out waited on nobody: its removals ran though its listing could
// not be written, and the next start shows the sign-in sheet with nothing of the sign-in left in
// the (unlocked) keyring.
TEST_F(SignOutKillTest, AHungInstanceHoldingTheListsLockLeavesNothingUsableBehind) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    const std::string list = listHere();
    const auto held = &heldInTheKeyring;
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed 1 s after the sheet" : "quit 1 s after the sheet");
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(startSignedIn(&main, &geometry));

        // The hung holder: this test's own open of the lock, held until the row's end.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(list)).path()));
        const int holder = ::open((list + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
        ASSERT_NO_FATAL_FAILURE(endASecondAfterTheSheet(killed));

        output.clear();
        startApp();
        EXPECT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 25000))
            << "the next start did not show the sign-in sheet: " << output.toStdString();
        EXPECT_FALSE(output.contains("presenting VolumeAdjustController")) << output.toStdString();
        EXPECT_FALSE(held(MRLockSmithKeychain::kOVTokenAccount) ||
                     held(MRLockSmithKeychain::kOVPasswordAccount))
            << "the token or the password stayed in the keyring: " << output.toStdString();
        ::close(holder);
        app.kill();
        app.waitForFinished(10000);
    }
}

// A file system of the test's own for the state folder (a tmpfs, as root), filled to its last byte
// on fill(): the list's folder cannot take a listing (no space), as on a full disk. Unmounted as
// it goes.
class FullStateFolder {
public:
    explicit FullStateFolder(const QString& path) : path_(path) {
        QDir().mkpath(path_);
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", path_});
        mounted_ = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
                   mount.exitCode() == 0;
        if (!mounted_) error_ = QString::fromLocal8Bit(mount.readAllStandardError());
        // The application's folder is there before the disk fills: its own files are not.
        if (mounted_) mounted_ = ::mkdir((path_ + "/orvane").toLocal8Bit().constData(), 0700) == 0;
    }
    ~FullStateFolder() {
        if (!mounted_) return;
        QProcess::execute("umount", {"-l", path_});
    }
    bool mounted() const { return mounted_; }
    const QString& error() const { return error_; }
    const QString& path() const { return path_; }
    // Fills it to the last byte; true once a one-byte write fails for want of space.
    bool fill() {
        const int fd = ::open((path_ + "/filler").toLocal8Bit().constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> block(4096, 'x');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        const bool full = ::write(fd, block.data(), 1) < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    QString path_;
    QString error_;
    bool mounted_ = false;
};

// How long the application's window thread takes to answer the window manager's ping
// (_NET_WM_PING, which the toolkit answers on that thread), asked every 10 ms on a display
// connection of the watch's own from its making until stop(): the longest answer is the longest
// the thread did not run its event loop (a wait on the disk or the keyring would show as one).
class WindowThreadPing {
public:
    WindowThreadPing(const QString& displayName, Window window) : window_(window) {
        // A ping may reach the window just after the application is killed: Xlib's own handler
        // would end the test on that BadWindow. Installed once, before the thread starts, and
        // kept: handlers that others set for a moment and put back find it as the one to restore.
        static const XErrorHandler forwarded = XSetErrorHandler(pingErrorOrForward);
        forwardedErrors() = forwarded;
        display_ = XOpenDisplay(displayName.toLocal8Bit().constData());
        if (display_ == nullptr) return;
        // The answers go to the root window, to those that listen for its changes (the toolkit
        // sends them with the structure-notify mask).
        XSelectInput(display_, DefaultRootWindow(display_), StructureNotifyMask);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        ping_ = XInternAtom(display_, "_NET_WM_PING", False);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~WindowThreadPing() { stop(); }
    // The longest answer, and how many pings were answered.
    std::chrono::milliseconds stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_ != nullptr) XCloseDisplay(display_);
        display_ = nullptr;
        return longest_;
    }
    int answered() const { return answered_; }

private:
    static XErrorHandler& forwardedErrors() {
        static XErrorHandler handler = nullptr;
        return handler;
    }
    static int pingErrorOrForward(Display* display, XErrorEvent* error) {
        if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
        const XErrorHandler forwarded = forwardedErrors();
        return forwarded != nullptr ? forwarded(display, error) : 0;
    }

    void run() {
        long serial = 0;
        while (!stopping_) {
            ++serial;
            XEvent ping{};
            ping.xclient.type = ClientMessage;
            ping.xclient.window = window_;
            ping.xclient.message_type = protocols_;
            ping.xclient.format = 32;
            ping.xclient.data.l[0] = static_cast<long>(ping_);
            ping.xclient.data.l[1] = serial;
            ping.xclient.data.l[2] = static_cast<long>(window_);
            XSendEvent(display_, window_, False, NoEventMask, &ping);
            XFlush(display_);
            const auto sent = std::chrono::steady_clock::now();
            bool answered = false;
            while (!answered && !stopping_) {
                while (!answered && XPending(display_) > 0) {
                    XEvent event{};
                    XNextEvent(display_, &event);
                    answered = event.type == ClientMessage &&
                               event.xclient.message_type == protocols_ &&
                               static_cast<Atom>(event.xclient.data.l[0]) == ping_ &&
                               event.xclient.data.l[1] == serial;
                }
                if (answered) break;
                pollfd ready{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&ready, 1, 2);
            }
            if (!answered) break;
            ++answered_;
            longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom protocols_ = 0;
    Atom ping_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::chrono::milliseconds longest_{0};
    int answered_ = 0;
};

// How long the application's window thread waits outside its event loop: its system call, read
// from the kernel (/proc/<pid>/task/<pid>/syscall) every millisecond until stop(), the longest run
// of readings in one call other than the loop's own poll. A thread that is ready to run but not
// given the processor shows as running, not as waiting: unlike a ping's answer, a loaded machine
// does not lengthen what this measures, while a wait on a lock, a condition or the disk does.
class WindowThreadWaits {
public:
    explicit WindowThreadWaits(pid_t pid)
        : path_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall"),
          thread_([this] { run(); }) {}
    ~WindowThreadWaits() { stop(); }
    std::chrono::milliseconds stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }
    int readings() const { return readings_; }
    // The call of the longest wait, as the kernel numbers it (-1: none).
    long longestCall() const { return longestCall_; }
    // The longest wait in a futex (on another thread of the process: a lock, a condition, a
    // reply another thread reads), and the longest in any other call.
    std::chrono::milliseconds longestInAFutex() const { return longestFutex_; }
    std::chrono::milliseconds longestInAnotherCall() const { return longestOther_; }

private:
    // The call the thread is blocked in, or -1 where it runs (or the process is gone).
    long blockedIn() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char text[64] = {};
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0 || text[0] < '0' || text[0] > '9') return -1;  // "running", "-1 ..."
        return std::strtol(text, nullptr, 10);
    }
    static bool theLoopsOwnWait(long call) {
#if defined(SYS_poll) && defined(SYS_select) && defined(SYS_epoll_wait)
        if (call == SYS_poll || call == SYS_select || call == SYS_epoll_wait) return true;
#endif
        return call == SYS_ppoll || call == SYS_epoll_pwait || call == SYS_pselect6;
    }
    void run() {
        long call = -1;
        auto since = std::chrono::steady_clock::now();
        auto last = since;
        while (!stopping_) {
            const long now = blockedIn();
            const auto at = std::chrono::steady_clock::now();
            ++readings_;
            // Two readings far apart (this watch itself kept from the processor) say nothing of
            // what the thread did between them: the run starts again.
            const bool close = at - last < std::chrono::milliseconds(10);
            last = at;
            if (now != call || !close) {
                call = now;
                since = at;
            } else if (call >= 0 && !theLoopsOwnWait(call)) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(at - since);
                if (waited > longest_) {
                    longest_ = waited;
                    longestCall_ = call;
                }
                std::chrono::milliseconds& ofItsKind =
                    call == SYS_futex ? longestFutex_ : longestOther_;
                ofItsKind = std::max(ofItsKind, waited);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string path_;
    std::atomic<bool> stopping_{false};
    std::chrono::milliseconds longest_{0};
    std::chrono::milliseconds longestFutex_{0};
    std::chrono::milliseconds longestOther_{0};
    long longestCall_ = -1;
    int readings_ = 0;
    std::thread thread_;
};

// The state folder on a full file system (a tmpfs of the test's, filled to its last byte once the
// application is signed in): the sign-out's list cannot be written there. Keyring unlocked: the
// removals remove the token and the password all the same (gone within 1 s of the key press),
// the sheet shows, the notice says that the list could not be written and that nothing was left,
// and the next start shows the sheet. Keyring locked (as an idle desktop locks it), its prompt
// unanswered: the listing goes to the runtime folder's list, the notice says so, the application
// is killed a second after the sheet, the person unlocks the keyring, and the next start, without
// XDG_RUNTIME_DIR (started through `su -` or a service manager), finds the list in the session's
// runtime folder, shows the sheet and removes what stayed. The session's folder is the test's
// (ORVANE_USER_RUNTIME_BASE/<uid>, XDG_RUNTIME_DIR naming it). Mounting needs root (CI runs the
// tests as root).
TEST_F(SignOutKillTest, AStateFolderOnAFullDiskRemovesAllTheSameOrListsInTheRuntimeFolder) {
    using namespace std::chrono_literals;
    if (::geteuid() != 0) {
        ORVANE_SKIP_UNLESS_PROVIDED()
            << "mounting a full file system for the state folder needs root";
    }
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    const auto held = &heldInTheKeyring;
    // The session's runtime folder, where a start with or without XDG_RUNTIME_DIR looks.
    const QString runtimeBase = dir.filePath("run-user");
    const QString session = runtimeBase + "/" + QString::number(::geteuid());
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_EQ(::chmod(session.toLocal8Bit().constData(), 0700), 0);
    std::string runtimeList;
    {
        const testsupport::ScopedEnv variable("XDG_RUNTIME_DIR", session.toStdString());
        const testsupport::ScopedEnv base("ORVANE_USER_RUNTIME_BASE", runtimeBase.toStdString());
        runtimeList = platform::secretStoreRuntimeLeftBehindPath(keychainServiceHere());
    }
    ASSERT_FALSE(runtimeList.empty()) << "no runtime folder";
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "keyring locked" : "keyring unlocked");
        ASSERT_TRUE(unlockAtThePrompt(prompter)) << "the login keyring did not unlock";
        QFile::remove(QString::fromStdString(runtimeList));
        FullStateFolder full(dir.filePath(locked ? "full-state-locked" : "full-state"));
        ASSERT_TRUE(full.mounted()) << "no tmpfs: " << full.error().toStdString();
        QProcessEnvironment env;
        env.insert("XDG_STATE_HOME", full.path());
        env.insert("XDG_RUNTIME_DIR", session);
        env.insert("ORVANE_USER_RUNTIME_BASE", runtimeBase);

        ASSERT_NO_FATAL_FAILURE(storeDemoCredentials());
        output.clear();
        startApp(env);
        Window main = 0;
        XWindowAttributes geometry{};
        QElapsedTimer redraw;
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return held(MRLockSmithKeychain::kOVTokenAccount); }, 10s))
            << output.toStdString();
        ASSERT_TRUE(full.fill()) << "the state folder's file system did not fill";
        if (locked) {
            ASSERT_TRUE(lockLoginCollection()) << "the login keyring did not lock";
        }

        ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
        const auto pressed = std::chrono::steady_clock::now();
        if (!locked) {
            const bool gone = testsupport::pollUntil(
                [&] {
                    return !held(MRLockSmithKeychain::kOVTokenAccount) &&
                           !held(MRLockSmithKeychain::kOVPasswordAccount);
                },
                5000ms);
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - pressed);
            std::cout << "state folder full, keyring unlocked: the token and the password "
                      << (gone ? "gone " + std::to_string(after.count()) + " ms"
                               : std::string("still in the keyring 5 s"))
                      << " after the key press\n";
            EXPECT_TRUE(gone && after < 1000ms) << output.toStdString();
        }
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 10000))
            << "the sheet did not show: " << output.toStdString();
        if (locked) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return prompter.waiting() == 1; }, 20s))
                << "the sign-out did not ask the keyring to unlock: " << output.toStdString();
            EXPECT_TRUE(waitForOutput(app, output, "presenting SignOutPromptNotice", 10000))
                << output.toStdString();
            // Told where the listing went and for how long it keeps starts off.
            EXPECT_TRUE(output.contains("the disk is full")) << output.toStdString();
            EXPECT_TRUE(output.contains("until you log out of the computer or restart it"))
                << output.toStdString();
            platform::SecretStoreLeftBehind listedThere(runtimeList);
            EXPECT_TRUE(listedThere.contains(MRLockSmithKeychain::kOVTokenAccount) &&
                        listedThere.contains(MRLockSmithKeychain::kOVPasswordAccount))
                << "not listed in the runtime folder";
        } else {
            EXPECT_TRUE(waitForOutput(app, output, "presenting SignOutLeftBehindNotice", 10000))
                << output.toStdString();
            EXPECT_TRUE(output.contains("could not write its list of signed-out accounts") &&
                        output.contains("the disk is full") &&
                        output.contains("nothing was left behind"))
                << output.toStdString();
        }
        ASSERT_NO_FATAL_FAILURE(endASecondAfterTheSheet(true));
        if (locked) {
            ASSERT_TRUE(unlockAtThePrompt(prompter)) << "the login keyring did not unlock";
            EXPECT_TRUE(held(MRLockSmithKeychain::kOVPasswordAccount))
                << "nothing stayed in the keyring: the next start would prove nothing";
        }

        // The next start, the state folder still full; without XDG_RUNTIME_DIR where a
        // sign-out listed in the runtime folder.
        output.clear();
        env.remove("XDG_RUNTIME_DIR");
        startApp(env, locked ? QStringList{"XDG_RUNTIME_DIR"} : QStringList{});
        expectTheSheetAndNothingLeft();
        app.kill();
        app.waitForFinished(10000);
    }
    QFile::remove(QString::fromStdString(runtimeList));
}

// Every fsync() of the application held for 3 s (a slow disk; orvane_test_slow_fsync preloaded
// into it alone): the sign-out's listing reaches the disk seconds later, so the sheet shows once
// the removals have taken the token and the password from the keyring, and never before either
// is done. Killed 1.5 s after the sheet, the next start shows the sheet with nothing of the
// sign-in usable. The window's thread answers the window manager's pings all along, none later
// than 50 ms.
TEST_F(SignOutKillTest, OnASlowDiskTheSheetShowsOnceTheSignOutIsSafe) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    const auto held = &heldInTheKeyring;
    const QProcessEnvironment slow = slowDiskEnvironment();
    const QString list = QString::fromStdString(listHere());
    ASSERT_TRUE(!QFile::exists(list) || QFile::remove(list));
    ASSERT_NO_FATAL_FAILURE(storeDemoCredentials());
    output.clear();
    startApp(slow);
    Window main = 0;
    XWindowAttributes geometry{};
    QElapsedTimer redraw;
    ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return held(MRLockSmithKeychain::kOVTokenAccount); }, 10s))
        << output.toStdString();

    WindowThreadPing ping(displayName, main);
    WindowThreadWaits waits(static_cast<pid_t>(app.processId()));
    ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 10000))
        << "the sheet did not show: " << output.toStdString();
    const auto sheetAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pressed);
    // What the keyring holds as the sheet shows (the removals ran beside the slow listing).
    const bool removedBySheet = !held(MRLockSmithKeychain::kOVTokenAccount) &&
                                !held(MRLockSmithKeychain::kOVPasswordAccount);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished(10000));
    output += app.readAll();
    const std::chrono::milliseconds longest = ping.stop();
    const std::chrono::milliseconds waited = waits.stop();
    std::cout << "every fsync held 3 s: the sheet showed " << sheetAfter.count()
              << " ms after the key press, the token and the password "
              << (removedBySheet ? "gone from the keyring by then" : "still in the keyring then")
              << "; the window's thread answered " << ping.answered()
              << " pings from the key press to the kill, the longest after " << longest.count()
              << " ms; its longest wait outside its event loop " << waited.count()
              << " ms (system call " << waits.longestCall() << ", " << waits.readings()
              << " readings)\n";
    // The pings show that the window's event loop ran throughout; how long it went without running
    // is read from the kernel, since a ping's answer also waits for a loaded machine's processor.
    EXPECT_GT(ping.answered(), 50) << "the window's thread was not pinged";
    EXPECT_GT(waits.readings(), 100) << "the window's thread was not watched";
    EXPECT_LT(waited, 50ms) << "the window's thread waited " << waited.count()
                            << " ms in system call " << waits.longestCall();
    EXPECT_TRUE(output.contains("the sign-out is safe")) << output.toStdString();

    output.clear();
    startApp();
    expectTheSheetAndNothingLeft();
    app.kill();
    app.waitForFinished(10000);
}

// The changes renamed into the state folder from the watch's making until stop() (each change of
// the list and of the note beside it is a whole file renamed into place), seen through inotify:
// when the watch saw each, and, for the note, the records it held as read then.
class StateFolderWatch {
public:
    struct Change {
        std::chrono::steady_clock::time_point at;
        bool list = false;  // the list itself, else the note
        std::map<std::string, long long> noted;
    };

    explicit StateFolderWatch(const std::string& list)
        : listName_(std::filesystem::path(list).filename().string()),
          notePath_(list + ".signed-out"),
          noteName_(listName_ + ".signed-out") {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, std::filesystem::path(list).parent_path().c_str(),
                                            IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~StateFolderWatch() { stop(); }
    StateFolderWatch(const StateFolderWatch&) = delete;
    StateFolderWatch& operator=(const StateFolderWatch&) = delete;

    bool watching() const { return fd_ >= 0; }
    std::vector<Change> stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    // Whether the list has been renamed into place since the watch began.
    bool listChanged() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(changes_.begin(), changes_.end(),
                           [](const Change& c) { return c.list; });
    }

    // The note's records ("#generation", "#writing:<account>", "#began:<account>"...) as it
    // holds them now.
    static std::map<std::string, long long> notedIn(const std::string& path) {
        std::map<std::string, long long> noted;
        std::ifstream note(path);
        std::string line;
        while (std::getline(note, line)) {
            const auto tab = line.find('\t');
            if (line.empty() || line[0] != '#' || tab == std::string::npos) continue;
            noted[line.substr(0, tab)] = std::strtoll(line.c_str() + tab + 1, nullptr, 10);
        }
        return noted;
    }
    const std::string& notePath() const { return notePath_; }

private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 5) <= 0) continue;
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            const auto at = std::chrono::steady_clock::now();
            for (ssize_t offset = 0; got > 0 && offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if (name != listName_ && name != noteName_) continue;
                Change change;
                change.at = at;
                change.list = name == listName_;
                if (!change.list) change.noted = notedIn(notePath_);
                std::lock_guard<std::mutex> lock(mutex_);
                changes_.push_back(std::move(change));
            }
        }
    }

    std::string listName_;
    std::string notePath_;
    std::string noteName_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Change> changes_;
    std::thread thread_;
};

// Two instances of the application on one state folder and one keyring, each on an X server of
// its own (so that keys typed for one never reach the other): A signed in (by itself), B's
// sign-in sheet filled in (the e-mail, the password, the Return key not yet pressed). A's
// sign-out is confirmed with the Enter key, and B's Return pressed at a set time from it. Both
// quit (a close request to each), and the next start shows what stayed. The note beside the list
// orders the two: where A's sign-out began (the generation it listed as begun) and where the
// keyring's keeping of each of B's writes was noted (its kept point). A sign-in kept after the
// sign-out began is B's: B is told nothing (kept), and the next start signs in by itself with
// what B wrote, however late A's listing lands. A sign-in kept before A's sign-out began is that
// sign-out's to sign out, as a sign-out an hour later would: such a round proves nothing, and
// says so.
class SignOutBesideAnotherSignInTest : public SignOutKillTest {
protected:
    void TearDown() override {
        if (appB.state() != QProcess::NotRunning) {
            appB.kill();
            appB.waitForFinished(3000);
        }
        if (displayB != nullptr) XCloseDisplay(displayB);
        if (xserverB.state() != QProcess::NotRunning) {
            xserverB.terminate();
            if (!xserverB.waitForFinished(3000)) xserverB.kill();
        }
        SignOutKillTest::TearDown();
    }

    struct Round {
        // B's Return from A's Enter (negative: before it): set, or, where A's Enter follows the
        // service's answer to B's sign-in, as it came.
        std::chrono::milliseconds returnAfterPress{0};
        // A's Enter this long after the service's answer to B's sign-in showed in its log.
        std::optional<std::chrono::milliseconds> enterAfterAnswer;
        // Measured from A's Enter: when A's listing was renamed into place, and when the note
        // first held B's write of the password or the token as begun.
        std::optional<double> listedMs;
        std::optional<double> writeBeganMs;
        // The note's generations: A's sign-out as it began; B's first write as it began, and the
        // earliest kept point of B's writes (0: not kept).
        long long signOutBegan = 0;
        long long writeBegan = 0;
        long long keptAt = 0;
        // What B was told, and what stayed.
        bool toldNotKept = false;
        bool heldAfterQuit = false;
        bool nextStartSignedIn = false;
        bool heldAfterNextStart = false;
        std::string logs;  // A's and B's, for a failure's message

        // B's sign-in kept after A's sign-out began (in the note's order): B's, which A's
        // sign-out neither lists nor removes.
        bool keptAfterSignOutBegan() const { return keptAt > signOutBegan && signOutBegan > 0; }
        // ... and B's write under way while A's sign-out was: begun before A's listing was on
        // disk. The window the test is there for (at the disk's own speed, 10 to 50 ms wide).
        bool inWindow() const {
            return keptAfterSignOutBegan() && listedMs && writeBeganMs &&
                   *writeBeganMs <= *listedMs;
        }
        // A sign-in told as kept (after the sign-out began) that did not stay.
        bool keptSignInLost() const {
            return keptAfterSignOutBegan() && !toldNotKept &&
                   !(heldAfterQuit && nextStartSignedIn && heldAfterNextStart);
        }
    };

    // One round: B at its filled sheet, A signed in with its sign-out alert open, then the two
    // keys, both quit, and the next start. slow: every fsync of A and B held 3 s. What happened
    // goes to round; a step of the round itself that fails (a window that never shows) fails the
    // test.
    void runRound(bool slow, Round& round) {
        using namespace std::chrono_literals;
        const auto held = &heldInTheKeyring;
        const QProcessEnvironment env = slow ? slowDiskEnvironment() : QProcessEnvironment();
        const QString list = QString::fromStdString(listHere());
        ASSERT_TRUE(!QFile::exists(list) || QFile::remove(list));
        ASSERT_NO_FATAL_FAILURE(clearKeychain());

        // B first, on an empty keyring: its sign-in sheet, filled in.
        outputB.clear();
        ASSERT_NO_FATAL_FAILURE(startAppAs(appB, displayNameB, env));
        ASSERT_TRUE(waitForOutput(appB, outputB, "presenting LoginViewController", 15000))
            << outputB.toStdString();
        ASSERT_TRUE(typeIntoSheet(displayB, std::string(kDemoEmail) + "\t" + kDemoPassword))
            << "B's sign-in sheet never had the keyboard";

        // A signed in by itself, its sign-out alert open.
        ASSERT_NO_FATAL_FAILURE(storeDemoCredentials());
        output.clear();
        ASSERT_NO_FATAL_FAILURE(startApp(env));
        Window main = 0;
        XWindowAttributes geometry{};
        QElapsedTimer redraw;
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return held(MRLockSmithKeychain::kOVTokenAccount); }, 10s))
            << output.toStdString();
        ASSERT_NO_FATAL_FAILURE(openSignOutAlert(main, geometry));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(list).path()));
        StateFolderWatch watch(listHere());
        ASSERT_TRUE(watch.watching()) << "no inotify watch on the state folder";

        // The two keys, at the round's offset.
        const long long generationBefore =
            StateFolderWatch::notedIn(watch.notePath())["#generation"];
        output.clear();
        std::chrono::steady_clock::time_point pressed;
        if (round.enterAfterAnswer) {
            // What the service said of A's sign-in is read first.
            while (service.waitForReadyRead(5)) serviceLog += service.readAll();
            serviceLog += service.readAll();
            const qsizetype answered = serviceLog.count("POST /ovapp/signin 200");
            pressReturn(displayB);
            const auto returned = std::chrono::steady_clock::now();
            while (serviceLog.count("POST /ovapp/signin 200") == answered &&
                   std::chrono::steady_clock::now() - returned < 10s) {
                service.waitForReadyRead(1);
                serviceLog += service.readAll();
            }
            std::this_thread::sleep_for(*round.enterAfterAnswer);
            pressReturn(display);
            pressed = std::chrono::steady_clock::now();
            round.returnAfterPress =
                std::chrono::duration_cast<std::chrono::milliseconds>(returned - pressed);
        } else if (round.returnAfterPress >= 0ms) {
            pressReturn(display);
            pressed = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(pressed + round.returnAfterPress);
            pressReturn(displayB);
        } else {
            pressReturn(displayB);
            std::this_thread::sleep_until(std::chrono::steady_clock::now() -
                                          round.returnAfterPress);
            pressReturn(display);
            pressed = std::chrono::steady_clock::now();
        }

        // A's sheet, B on its main screen with its writes answered (each noted as kept, or B
        // told it is not kept), and A's listing on disk.
        const auto toldNotKept = [&] {
            return outputB.contains("CredentialsNotKeptNotice") ||
                   outputB.contains("may not be kept") || outputB.contains("signed out with it") ||
                   outputB.contains("kept in memory for this run");
        };
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 30000))
            << "A's sheet did not show: " << output.toStdString();
        ASSERT_TRUE(waitForOutput(appB, outputB, "presenting VolumeAdjustController", 30000))
            << "B did not sign in: " << outputB.toStdString();
        const auto writesAnswered = [&] {
            outputB += appB.readAll();
            if (toldNotKept()) return true;
            const auto noted = StateFolderWatch::notedIn(watch.notePath());
            for (const char* account :
                 {MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVPasswordAccount}) {
                // Noted as kept (after its beginning, where that could be noted: a write that
                // could not have the lock in time goes on without it).
                const auto writing = noted.find(std::string("#writing:") + account);
                const auto written = noted.find(std::string("#written:") + account);
                if (written == noted.end() || written->second <= generationBefore ||
                    (writing != noted.end() && written->second <= writing->second))
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(testsupport::waitUntil(writesAnswered, slow ? 120s : 30s))
            << "B's writes were never answered: " << outputB.toStdString();
        ASSERT_TRUE(testsupport::waitUntil([&] { return watch.listChanged(); }, 30s))
            << "A's listing never reached the disk: " << output.toStdString();

        // Both quit.
        for (auto [on, process, seen] :
             {std::tuple{display, &app, &output}, std::tuple{displayB, &appB, &outputB}}) {
            const Window window = findWindowNamed(on, DefaultRootWindow(on), "Orvane");
            EXPECT_NE(window, 0u);
            if (window != 0) closeWindow(on, window);
            EXPECT_TRUE(process->waitForFinished(30000)) << seen->toStdString();
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
            *seen += process->readAll();
        }

        // Where B's writes began and were kept, and where A's sign-out began, from the note's
        // records (as the watch read them, for the times).
        const std::vector<StateFolderWatch::Change> changes = watch.stop();
        const auto noted = StateFolderWatch::notedIn(watch.notePath());
        const auto since = [&](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration<double, std::milli>(at - pressed).count();
        };
        // A's listing notes its sign-out's beginning for every account it lists (the Google
        // authorization's, which B never writes, whatever it does with the others).
        for (const auto& [record, value] : noted) {
            if (record.rfind("#began:", 0) == 0 && value >= generationBefore)
                round.signOutBegan = std::max(round.signOutBegan, value);
        }
        for (const char* account :
             {MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVPasswordAccount}) {
            const auto writing = noted.find(std::string("#writing:") + account);
            const auto written = noted.find(std::string("#written:") + account);
            const long long keptAt =
                written != noted.end() && written->second > generationBefore ? written->second : 0;
            round.keptAt = account == MRLockSmithKeychain::kOVTokenAccount
                               ? keptAt
                               : (keptAt == 0 ? 0 : std::min(round.keptAt, keptAt));
            if (writing == noted.end() || writing->second <= generationBefore) continue;
            if (round.writeBegan == 0 || writing->second < round.writeBegan)
                round.writeBegan = writing->second;
            for (const auto& change : changes) {
                const auto seen = change.noted.find(std::string("#writing:") + account);
                if (change.list || seen == change.noted.end() || seen->second != writing->second)
                    continue;
                if (!round.writeBeganMs || since(change.at) < *round.writeBeganMs)
                    round.writeBeganMs = since(change.at);
                break;
            }
        }
        for (const auto& change : changes) {
            if (!change.list || change.at < pressed) continue;
            round.listedMs = since(change.at);
            break;
        }

        // What B was told, what the keyring holds, and what the next start does with it.
        round.toldNotKept = toldNotKept();
        round.heldAfterQuit = held(MRLockSmithKeychain::kOVTokenAccount) &&
                              held(MRLockSmithKeychain::kOVPasswordAccount);
        output.clear();
        ASSERT_NO_FATAL_FAILURE(startApp());
        round.nextStartSignedIn =
            waitForOutput(app, output, "presenting VolumeAdjustController", 30000) &&
            !output.contains("presenting LoginViewController");
        round.heldAfterNextStart = held(MRLockSmithKeychain::kOVTokenAccount) &&
                                   held(MRLockSmithKeychain::kOVPasswordAccount);
        round.logs = "B: " + outputB.toStdString() + "\nthe next start: " + output.toStdString();
        app.kill();
        app.waitForFinished(10000);
    }

    static std::string describe(const Round& round) {
        const auto ms = [](const std::optional<double>& value, const char* otherwise) {
            std::ostringstream text;
            if (value)
                text << std::fixed << std::setprecision(1) << *value << " ms";
            else
                text << otherwise;
            return text.str();
        };
        std::ostringstream text;
        text << "B's Return " << round.returnAfterPress.count()
             << " ms from A's Enter; A's listing on disk " << ms(round.listedMs, "never")
             << ", B's write began " << ms(round.writeBeganMs, "unseen")
             << " after A's Enter (generations: A's sign-out " << round.signOutBegan
             << ", B's write began " << round.writeBegan << ", kept " << round.keptAt << "): ";
        if (!round.keptAfterSignOutBegan())
            text << "B's sign-in kept before A's sign-out began (A's to sign out: proves nothing)";
        else if (round.inWindow())
            text << "B's write under way while A's sign-out was, kept after it began";
        else
            text << "B's write began after A's listing was on disk";
        text << "; B told " << (round.toldNotKept ? "not kept" : "kept") << "; "
             << (round.heldAfterQuit ? "held" : "gone") << " after both quit; the next start "
             << (round.nextStartSignedIn ? "signed in by itself" : "showed the sheet");
        return text.str();
    }

    QProcess xserverB;
    QString displayNameB;
    Display* displayB = nullptr;
    QProcess appB;
    QByteArray outputB;
};

// Every fsync of both instances held 3 s, B's Return 0.5 s after A's Enter: A's listing lands
// seconds after B's writes began, and each of A's synced changes holds the list's lock for
// seconds while B's writes wait for it, before and after the keyring's answer.
TEST_F(SignOutBesideAnotherSignInTest, OnASlowDiskASignInMadeDuringTheSignOutIsKept) {
    ASSERT_NO_FATAL_FAILURE(startXServer());
    ASSERT_NO_FATAL_FAILURE(startXServerAs(xserverB, displayNameB, displayB));
    startService();
    Round round;
    round.returnAfterPress = std::chrono::milliseconds(500);
    ASSERT_NO_FATAL_FAILURE(runRound(true, round));
    std::cout << "every fsync held 3 s: " << describe(round) << "\n";
    // On this disk B's first write waits seconds for A's listing's lock before the note can say
    // it began: B's Return before A's listing was on disk, and B's sign-in kept after A's
    // sign-out began, are what put it inside A's sign-out.
    EXPECT_TRUE(round.keptAfterSignOutBegan() && round.listedMs &&
                static_cast<double>(round.returnAfterPress.count()) < *round.listedMs)
        << "B's sign-in was not made while A's sign-out was under way";
    EXPECT_FALSE(round.toldNotKept) << "B's sign-in was told not kept: " << round.logs;
    EXPECT_TRUE(round.heldAfterQuit && round.nextStartSignedIn && round.heldAfterNextStart)
        << "B's sign-in did not stay: " << round.logs;
}

// The disk's own speed: A's listing is on disk 10 to 50 ms after its Enter. B's Return is
// pressed, and A's Enter once the service's answer to B's sign-in shows in its log, later by
// what aims B's first write at the middle of A's listing, from what the round before measured.
// A round is judged where B's sign-in was kept after A's sign-out began: told kept, it must stay.
// A round whose timing missed (B kept before A's sign-out began) proves nothing and is counted,
// not failed. ORVANE_E2E_TWO_INSTANCE_ROUNDS sets how many rounds, and the test then fails where
// fewer than a quarter of them (at least one) had B's write under way while A's sign-out was, too
// few to judge the window by. Unset, it runs 3 rounds, and more up to 8 until one has landed in the
// window; on a machine loaded enough that none did, it says so and judges only what the rounds
// showed (the slow disk's row above is the case the window stands for, at a width no load misses).
TEST_F(SignOutBesideAnotherSignInTest, ASignInMadeInsideTheSignOutsListingIsKept) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    ASSERT_NO_FATAL_FAILURE(startXServerAs(xserverB, displayNameB, displayB));
    startService();
    const int rounds = std::max(1, qEnvironmentVariableIntValue("ORVANE_E2E_TWO_INSTANCE_ROUNDS"));
    const int count = qEnvironmentVariableIsSet("ORVANE_E2E_TWO_INSTANCE_ROUNDS") ? rounds : 3;
    const int needed = std::max(1, count / 4);
    const bool asked = qEnvironmentVariableIsSet("ORVANE_E2E_TWO_INSTANCE_ROUNDS");
    const int limit = asked ? count : 8;
    std::chrono::milliseconds offset = 0ms;
    int inWindow = 0;
    int provedNothing = 0;
    int toldNotKept = 0;
    int ran = 0;
    for (int i = 0; i < limit && (i < count || inWindow < needed); ++i) {
        ++ran;
        SCOPED_TRACE("round " + std::to_string(i + 1));
        Round round;
        round.enterAfterAnswer = offset;
        ASSERT_NO_FATAL_FAILURE(runRound(false, round));
        if (round.inWindow()) ++inWindow;
        if (!round.keptAfterSignOutBegan()) ++provedNothing;
        if (round.keptAfterSignOutBegan() && round.toldNotKept) ++toldNotKept;
        std::cout << "round " << i + 1 << ": A's Enter " << offset.count()
                  << " ms after the service's answer to B; " << describe(round) << "\n";
        EXPECT_FALSE(round.keptSignInLost())
            << "B's sign-in, kept after A's sign-out began and told kept, did not stay: "
            << describe(round) << "\n"
            << round.logs;
        if (round.writeBeganMs && round.listedMs) {
            // B's first write after the answer, and the middle of A's listing after its Enter:
            // each varies by some milliseconds from round to round, so the aim moves half way.
            const double afterAnswer = *round.writeBeganMs + static_cast<double>(offset.count());
            const double aim = afterAnswer - *round.listedMs / 2;
            offset = std::chrono::milliseconds(
                std::max(0L, std::lround((static_cast<double>(offset.count()) + aim) / 2)));
        }
    }
    std::cout << inWindow << " of " << ran
              << " rounds had B's write under way while A's sign-out was (" << needed
              << " needed to judge); " << provedNothing
              << " proved nothing (B's sign-in kept before A's sign-out began); " << toldNotKept
              << " told B that its sign-in was not kept\n";
    if (asked) {
        EXPECT_GE(inWindow, needed) << "too few rounds had B's write under way while A's sign-out "
                                       "was: the test proved too little";
    } else if (inWindow < needed) {
        std::cout << "[ figure ] no round landed in the window at this machine's load: the narrow "
                     "timing was not judged in this run\n";
    }
}

// Every fsync() of the application held for 3 s (a slow disk): a start that signs in by itself,
// from the process's start until the volume notice shows (the introduction, the keyring's read,
// the sign-in, the kits' start and their settings written), never has the window's thread wait
// on the disk, as the kernel records the call it is blocked in. A wait in any call other than a
// futex (a sync, a read, a write, the slow disk's own sleep) stays under 100 ms. A futex is a
// wait on another thread of the process: the X server's replies (which libxcb's reader thread
// hands over) and the session bus's connection (which the accessibility bridge asks for as the
// first label is set) are waited for there: tens of milliseconds, up to 200 ms on a loaded machine
// with or without the slow disk. A wait behind a 3 s sync would last seconds, and fails at 1 s.
class SlowDiskStartTest : public SignOutKillTest {};

TEST_F(SlowDiskStartTest, TheWindowsThreadNeverWaitsOnTheDiskAtStart) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    const QProcessEnvironment slow = slowDiskEnvironment();
    const QString list = QString::fromStdString(listHere());
    ASSERT_TRUE(!QFile::exists(list) || QFile::remove(list));
    ASSERT_NO_FATAL_FAILURE(storeDemoCredentials());
    output.clear();
    ASSERT_NO_FATAL_FAILURE(startApp(slow));
    WindowThreadWaits waits(static_cast<pid_t>(app.processId()));
    EXPECT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 40000))
        << "the start did not sign in by itself: " << output.toStdString();
    waits.stop();
    std::cout << "every fsync held 3 s: from the start to the volume notice, the window's "
                 "thread's longest wait outside its event loop in a futex "
              << waits.longestInAFutex().count() << " ms, in any other call "
              << waits.longestInAnotherCall().count() << " ms (" << waits.readings()
              << " readings)\n";
    EXPECT_GT(waits.readings(), 1000) << "the window's thread was not watched";
    EXPECT_LT(waits.longestInAnotherCall(), 100ms)
        << "the window's thread waited " << waits.longestInAnotherCall().count()
        << " ms in a system call other than a futex";
    EXPECT_LT(waits.longestInAFutex(), 1000ms)
        << "the window's thread waited " << waits.longestInAFutex().count()
        << " ms on another thread: as long as a sync takes here";
    app.kill();
    app.waitForFinished(10000);
}

// Another running instance waits on a dialog of the keyring's own while the person signs out in
// this one: its keyring call holds the list's entry (marked or claimed), never the list's file,
// so the sign-out's listing is on disk at once, before the sheet shows. The other instance is
// the application's keychain stack in a process of its own (orvane_test_keyring_instance,
// ORVANE_TEST_KEYRING_INSTANCE_BINARY for another build's), on the same keyring and list.
//
// The keyring is KeePassXC (tests/support/KeePassXCDesktop.h), on a bus and database of the
// row's own: gnome-keyring shows a dialog only to unlock its collection, and the store neither
// writes to a locked collection nor removes from one, so none of its calls can wait there.
// KeePassXC asks the person about a write that replaces an item another program wrote (its
// access request) and, with its confirmation of deletions on, about each deletion: real dialogs
// that stay open until someone answers. Nobody answers the other instance's.
//
// Each row: the application signed in by typing, the other instance's call waiting on its
// dialog, the sign-out confirmed with the Enter key, and the application killed or quit 1 s
// after the sheet shows. Once the other instance and its dialog have ended (the database open),
// the next start shows the sign-in sheet, and what the sign-out left in the keyring goes (the
// person allowing what KeePassXC asks then).
class SignOutBesideAKeyringDialogTest : public SignOutKillTest {
protected:
    static constexpr char kService[] = "org.orvane.sign-out-dialog-test";

    static QString instanceBinary() {
        return qEnvironmentVariable("ORVANE_TEST_KEYRING_INSTANCE_BINARY",
                                    QStringLiteral(ORVANE_KEYRING_INSTANCE_BINARY));
    }

    // What the other instance does while the person signs out.
    struct OtherInstance {
        // Its arguments (KeyringInstance.cpp).
        QStringList arguments;
        // The account listed before its call (as another instance's sign-out left it).
        const char* listed;
        // KeePassXC's dialog its call waits on (a part of the window's title).
        const char* dialog;
        bool confirmDeletion;  // KeePassXC's confirmation of deletions on
    };

    void run(const OtherInstance& other) {
        using namespace std::chrono_literals;
        using K = MRLockSmithKeychain;
        if (const QString tool = testsupport::KeePassXCDesktop::missing(); !tool.isEmpty()) {
            ORVANE_SKIP_UNLESS_PROVIDED() << tool.toStdString() << " is not installed";
        }
        ASSERT_NO_FATAL_FAILURE(startXServer());
        startService();
        const std::string list = platform::secretStoreLeftBehindPath(kService);
        // The list and the files beside it: each row (a database of its own) starts without.
        struct ListGoes {
            std::string path;
            bool go() const {
                for (const char* suffix : {"", ".lock", ".signed-out"}) {
                    const QString file = QString::fromStdString(path + suffix);
                    if (QFile::exists(file) && !QFile::remove(file)) return false;
                }
                return true;
            }
            ~ListGoes() { go(); }
        } listGoes{list};
        for (const bool killed : {true, false}) {
            SCOPED_TRACE(killed ? "killed 1 s after the sheet" : "quit 1 s after the sheet");
            ASSERT_TRUE(listGoes.go());
            testsupport::KeePassXCDesktop keepassxc(false, other.confirmDeletion);
            ASSERT_TRUE(keepassxc.ready())
                << "KeePassXC did not come up: " << keepassxc.output().toStdString();
            QProcessEnvironment env;
            env.insert("DBUS_SESSION_BUS_ADDRESS",
                       keepassxc.environment().value("DBUS_SESSION_BUS_ADDRESS"));
            env.insert("ORVANE_KEYCHAIN_SERVICE", kService);
            // A dialog is waited for longer than the row lasts.
            env.insert("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "300000");
            env.insert("ORVANE_KEYCHAIN_TIMEOUT_MS", "20000");
            // What the keyring holds of accounts, as a store made now reads it.
            const auto held = [&env](const std::vector<const char*>& accounts) {
                QProcess reader;
                QProcessEnvironment readerEnv = QProcessEnvironment::systemEnvironment();
                readerEnv.insert(env);
                reader.setProcessEnvironment(readerEnv);
                QStringList arguments{"held"};
                for (const char* account : accounts) arguments << account;
                reader.start(instanceBinary(), arguments);
                if (!reader.waitForFinished(30000)) {
                    reader.kill();
                    reader.waitForFinished(5000);
                }
                return QString::fromUtf8(reader.readAllStandardOutput());
            };
            const auto holdsNone = [&](const QString& answer) {
                return !answer.contains(" held") && answer.count(" missing") == 2;
            };

            // Signed in on the sign-in sheet (an empty database), on the main screen.
            output.clear();
            startApp(env);
            ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 15000))
                << output.toStdString();
            ASSERT_TRUE(
                typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
                << "no sign-in sheet has the keyboard";
            Window main = 0;
            XWindowAttributes geometry{};
            QElapsedTimer redraw;
            ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
            ASSERT_TRUE(testsupport::waitUntil(
                [&] {
                    return held({K::kOVTokenAccount, K::kOVPasswordAccount}).count(" held") == 2;
                },
                20s))
                << "the sign-in never reached the keyring: " << output.toStdString();

            // The other instance's call, waiting on KeePassXC's dialog.
            QProcess instance;
            QProcessEnvironment instanceEnv = QProcessEnvironment::systemEnvironment();
            instanceEnv.insert(env);
            instance.setProcessEnvironment(instanceEnv);
            instance.setProcessChannelMode(QProcess::MergedChannels);
            testsupport::endsWithThisThread(instance);
            struct Ends {
                QProcess& process;
                ~Ends() {
                    process.kill();
                    process.waitForFinished(5000);
                }
            } instanceEnds{instance};
            QByteArray said;
            const bool writes = other.arguments.first() == "write";
            instance.start(instanceBinary(), other.arguments);
            if (writes) {
                ASSERT_TRUE(waitForOutput(instance, said, "ready", 30000)) << said.toStdString();
            }
            std::string error;
            ASSERT_TRUE(platform::SecretStoreLeftBehind(list).add({other.listed}, &error)) << error;
            if (writes) instance.write("go\n");
            ASSERT_TRUE(testsupport::waitUntil(
                [&] { return !keepassxc.windows(other.dialog).isEmpty(); }, 30s))
                << "KeePassXC showed no dialog; its windows: "
                << keepassxc.titles().join(", ").toStdString()
                << "; the other instance said: " << (said + instance.readAll()).toStdString();

            // The sign-out; its listing polled from the key press.
            const auto wallClock = [] {
                return static_cast<platform::SecretStoreLeftBehind::Stamp>(
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
            };
            const platform::SecretStoreLeftBehind::Stamp before = wallClock();
            ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
            const auto pressed = std::chrono::steady_clock::now();
            const auto listedNow = [&] {
                platform::SecretStoreLeftBehind read(list);
                const platform::SecretStoreLeftBehind::Entries entries = read.entries();
                for (const char* account : {K::kOVTokenAccount, K::kOVPasswordAccount}) {
                    const auto entry = entries.find(account);
                    if (entry == entries.end() || entry->second < before) return false;
                }
                return true;
            };
            const bool listed = testsupport::pollUntil(listedNow, 5000ms);
            const auto listedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - pressed);
            std::cout << "the sign-out's listing "
                      << (listed ? "on disk " + std::to_string(listedAfter.count()) + " ms"
                                 : std::string("still not on disk 5 s"))
                      << " after the key press, the other instance on KeePassXC's dialog\n";
            // The dialog stays open for as long as the row runs: a listing that waited on it
            // would never come. The bound is loose on purpose: how soon the listing lands on a
            // loaded machine is the benchmarks' business, not this row's.
            EXPECT_TRUE(listed && listedAfter < 1000ms)
                << "the sign-out's listing waited on the other instance's dialog";
            EXPECT_FALSE(keepassxc.windows(other.dialog).isEmpty())
                << "the other instance's dialog was answered: the row shows nothing";
            ASSERT_NO_FATAL_FAILURE(endASecondAfterTheSheet(killed));

            // The other instance ends, and the person closes what KeePassXC still shows.
            instance.kill();
            instance.waitForFinished(5000);
            ASSERT_TRUE(testsupport::waitUntil(
                [&] {
                    for (const QString& shown : keepassxc.windows(other.dialog))
                        keepassxc.close(shown);
                    return keepassxc.windows(other.dialog).isEmpty();
                },
                10s))
                << "KeePassXC's dialog stayed";
            ASSERT_FALSE(keepassxc.locked());

            // The next start: the sign-in sheet, and the person allows what KeePassXC asks
            // about the removal of what the sign-out left.
            const auto answerKeePassXC = [&] {
                keepassxc.answer(testsupport::KeePassXCDesktop::kAccessRequest);
                keepassxc.confirmDeletion();
            };
            output.clear();
            startApp(env);
            QElapsedTimer starting;
            starting.start();
            while (!output.contains("presenting LoginViewController") &&
                   !output.contains("presenting VolumeAdjustController") &&
                   starting.elapsed() < 25000 && app.state() != QProcess::NotRunning) {
                answerKeePassXC();
                app.waitForReadyRead(200);
                output += app.readAll();
            }
            EXPECT_TRUE(output.contains("presenting LoginViewController"))
                << "the next start did not show the sign-in sheet: " << output.toStdString()
                << "KeePassXC shows: " << keepassxc.titles().join(", ").toStdString();
            EXPECT_FALSE(output.contains("presenting VolumeAdjustController"))
                << output.toStdString();
            QString left;
            EXPECT_TRUE(testsupport::waitUntil(
                [&] {
                    answerKeePassXC();
                    left = held({K::kOVTokenAccount, K::kOVPasswordAccount});
                    return holdsNone(left);
                },
                30s))
                << "what the sign-out left stayed in the keyring: " << left.toStdString()
                << output.toStdString();
            app.kill();
            app.waitForFinished(10000);
        }
    }
};

// The other instance signs in: its write of the listed password replaces the item the
// application wrote, and KeePassXC's access request about it stays open.
TEST_F(SignOutBesideAKeyringDialogTest, AWriteWaitingOnTheKeyringsDialogHoldsNoSignOutBack) {
    run({{"write", MRLockSmithKeychain::kOVPasswordAccount, MRLockSmithKeychain::kOVPasswordKey,
          "another sign-in's password"},
         MRLockSmithKeychain::kOVPasswordAccount,
         testsupport::KeePassXCDesktop::kAccessRequest,
         false});
}

// The other instance starts: its removal of what an earlier sign-out listed claims the token's
// entry and deletes the item, and KeePassXC's confirmation of the deletion stays open.
TEST_F(SignOutBesideAKeyringDialogTest,
       AStartsRemovalWaitingOnTheKeyringsDialogHoldsNoSignOutBack) {
    run({{"start"},
         MRLockSmithKeychain::kOVTokenAccount,
         testsupport::KeePassXCDesktop::kDeleteConfirmation,
         true});
}

// KeePassXC confirming each program's access (tests/support/KeePassXCDesktop.h with its "confirm
// when passwords are retrieved by clients" on): every item a start finds is shown to it locked
// until it asks for the item (the Secret Service's Unlock) and the person allows it in KeePassXC's
// access request. A start asks once, for all of its items, and waits for the person as for the
// keyring's own unlock prompt. Each row on a bus and database of its own, the application signed
// in by typing on its first start (what it writes itself is its own: nothing is asked).
// True when KeePassXC's entries (as keepassxc-cli lists them) hold the token or the password
// outside the recycle bin (a deletion by a client is a move there, values and all).
bool liveSignInEntryIn(const QStringList& entries) {
    for (const char* account :
         {MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVPasswordAccount}) {
        for (const QString& entry : entries) {
            if (entry.contains(QString::fromLatin1(account)) && !entry.startsWith("Recycle Bin/"))
                return true;
        }
    }
    return false;
}

class KeyringAccessConfirmationTest : public SignOutKillTest {
protected:
    static constexpr char kService[] = "org.orvane.keyring-access-test";

    void SetUp() override {
        if (const QString tool = testsupport::KeePassXCDesktop::missing(); !tool.isEmpty()) {
            ORVANE_SKIP_UNLESS_PROVIDED() << tool.toStdString() << " is not installed";
        }
        ASSERT_NO_FATAL_FAILURE(startXServer());
        startService();
        ASSERT_TRUE(removeLists());
    }
    void TearDown() override {
        removeLists();
        SignOutKillTest::TearDown();
    }

    // No list of the row's service left by an earlier row; false when one stays.
    static bool removeLists() {
        bool removed = true;
        for (const char* suffix : {"", ".lock", ".signed-out"}) {
            const QString file =
                QString::fromStdString(platform::secretStoreLeftBehindPath(kService) + suffix);
            removed = (!QFile::exists(file) || QFile::remove(file)) && removed;
        }
        return removed;
    }

    // The application's environment on keepassxc's desktop: its bus, the row's service, and a
    // dialog waited for longer than the row lasts.
    static QProcessEnvironment on(const testsupport::KeePassXCDesktop& keepassxc) {
        QProcessEnvironment env;
        env.insert("DBUS_SESSION_BUS_ADDRESS",
                   keepassxc.environment().value("DBUS_SESSION_BUS_ADDRESS"));
        env.insert("ORVANE_KEYCHAIN_SERVICE", kService);
        env.insert("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", "120000");
        return env;
    }

    // The first start: the person signs in on the sheet of an empty database, and reaches the
    // main screen once the token and the password are in KeePassXC.
    void signInByTyping(const testsupport::KeePassXCDesktop& keepassxc, Window* main,
                        XWindowAttributes* geometry) {
        using namespace std::chrono_literals;
        using K = MRLockSmithKeychain;
        output.clear();
        startApp(on(keepassxc));
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 20000))
            << output.toStdString();
        ASSERT_TRUE(typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
            << "no sign-in sheet has the keyboard";
        QElapsedTimer redraw;
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, main, geometry));
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                return keepassxc.itemsOf(kService, K::kOVTokenAccount) == 1 &&
                       keepassxc.itemsOf(kService, K::kOVPasswordAccount) == 1;
            },
            20s))
            << "the sign-in never reached KeePassXC: " << output.toStdString();
        EXPECT_TRUE(keepassxc.windows(testsupport::KeePassXCDesktop::kAccessRequest).isEmpty())
            << "KeePassXC asked about the application's own items";
    }

    // A start whose access request was turned down: its notice acknowledged with the keyboard,
    // then the demo account typed into the sign-in sheet under it.
    void acknowledgeTheNoticeAndTypeASignIn() {
        ASSERT_TRUE(output.contains("presenting LoginViewController")) << output.toStdString();
        ASSERT_TRUE(waitForOutput(app, output, "presenting CredentialsNotReadNotice", 10000))
            << output.toStdString();
        ASSERT_TRUE(
            pressReturnOn(display, "Notification", app, output, "CredentialsNotReadNotice closed"))
            << output.toStdString();
        ASSERT_TRUE(focusTheSheet()) << "no sign-in sheet on the screen";
        ASSERT_TRUE(typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
            << "no sign-in sheet has the keyboard";
    }

    // The keyboard back to the sheet once a notice over it has closed, as a person clicks into it
    // (there is no window manager to give it back as the notice closes). False when no sheet
    // shows within 10 s.
    bool focusTheSheet() {
        using namespace std::chrono_literals;
        return testsupport::waitUntil(
            [&] {
                Window root = 0;
                Window parent = 0;
                Window* children = nullptr;
                unsigned int count = 0;
                if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children,
                               &count) == 0)
                    return false;
                bool focused = false;
                for (unsigned int i = 0; i < count && !focused; ++i) {
                    XWindowAttributes attributes{};
                    Window owner = 0;
                    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                        attributes.map_state == IsViewable &&
                        XGetTransientForHint(display, children[i], &owner) != 0) {
                        XSetInputFocus(display, children[i], RevertToParent, CurrentTime);
                        XSync(display, False);
                        focused = true;
                    }
                }
                if (children != nullptr) XFree(children);
                return focused;
            },
            10s);
    }

    // KeePassXC up, a sign-in typed on the first start's sheet, and that run killed: the items are
    // in KeePassXC for the next start to ask about.
    void signInTypedThenKilled(testsupport::KeePassXCDesktop& keepassxc) {
        ASSERT_TRUE(keepassxc.ready())
            << "KeePassXC did not come up: " << keepassxc.output().toStdString();
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(signInByTyping(keepassxc, &main, &geometry));
        app.kill();
        app.waitForFinished(10000);
    }

    // A start on keepassxc's desktop, the person answering (after a second, as a person reads it)
    // each access request KeePassXC shows, until the start has shown the sign-in sheet or signed
    // in by itself; the distinct requests seen go to requests. True once either showed.
    bool startAnswering(const testsupport::KeePassXCDesktop& keepassxc, bool allow,
                        QStringList* requests, qint64* askedAfter, qint64* decidedAfter) {
        return startAnswering(
            keepassxc,
            [&keepassxc, allow](const QString&) {
                if (allow)
                    keepassxc.answer(testsupport::KeePassXCDesktop::kAccessRequest);
                else
                    keepassxc.turnDown(testsupport::KeePassXCDesktop::kAccessRequest);
            },
            requests, askedAfter, decidedAfter);
    }
    // The same, each request answered by answer (given the window).
    bool startAnswering(const testsupport::KeePassXCDesktop& keepassxc,
                        const std::function<void(const QString& window)>& answer,
                        QStringList* requests, qint64* askedAfter, qint64* decidedAfter) {
        output.clear();
        startApp(on(keepassxc));
        QElapsedTimer starting;
        starting.start();
        QElapsedTimer shownFor;
        qint64 answeredAt = -1;
        while (!output.contains("presenting LoginViewController") &&
               !output.contains("presenting VolumeAdjustController") &&
               starting.elapsed() < 60000 && app.state() != QProcess::NotRunning) {
            const QStringList shown =
                keepassxc.windows(testsupport::KeePassXCDesktop::kAccessRequest);
            for (const QString& window : shown) {
                if (!requests->contains(window)) {
                    requests->append(window);
                    if (*askedAfter < 0) *askedAfter = starting.elapsed();
                    shownFor.start();
                }
            }
            if (!shown.isEmpty() && shownFor.isValid() && shownFor.elapsed() >= 1000) {
                answer(shown.first());
                answeredAt = starting.elapsed();
                shownFor.invalidate();
            }
            app.waitForReadyRead(100);
            output += app.readAll();
        }
        if (answeredAt >= 0) *decidedAfter = starting.elapsed() - answeredAt;
        return output.contains("presenting LoginViewController") ||
               output.contains("presenting VolumeAdjustController");
    }
};

// A sign-in kept in KeePassXC, then a start: it asks for access in one request, for all of its
// items; allowed, it signs in by itself; turned down, or allowed with one of the items it lists
// unticked (KeePassXC answers that dismissed, with what it allowed), the sign-in sheet shows with a
// notice that says the saved sign-in was not read, and why: the request turned down, or allowed
// only in part (the log names what was not allowed).
TEST_F(KeyringAccessConfirmationTest, AStartAsksForAccessOnceAndTellsWhyWhenTurnedDown) {
    using namespace std::chrono_literals;
    using Desktop = testsupport::KeePassXCDesktop;
    if (IsSkipped()) return;
    Desktop keepassxc(false, false, true);
    ASSERT_NO_FATAL_FAILURE(signInTypedThenKilled(keepassxc));
    const struct {
        const char* name;
        std::function<void(const QString& window)> answer;
        bool signsIn;
        const char* told;  // what the log says, over the notice (none: signed in)
        const char* screenshot;
    } rows[] = {
        {"turned down", [&keepassxc](const QString& window) { keepassxc.close(window); }, false,
         "was turned down", "keyring-access-turned-down.png"},
        {"allowed in part",
         [&keepassxc](const QString& window) {
             keepassxc.answerAccess(window, Desktop::Access::AllowSelectedButTheFirst, true);
         },
         false, "allowed only part of them (not ov", "keyring-access-allowed-in-part.png"},
        {"allowed",
         [&keepassxc](const QString& window) {
             keepassxc.answerAccess(window, Desktop::Access::AllowSelected, true);
         },
         true, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QStringList requests;
        qint64 askedAfter = -1;
        qint64 decidedAfter = -1;
        const bool decided =
            startAnswering(keepassxc, row.answer, &requests, &askedAfter, &decidedAfter);
        std::cout << "access " << row.name << ": "
                  << (askedAfter < 0
                          ? std::string("never asked")
                          : "asked " + std::to_string(askedAfter) + " ms after the start, " +
                                (row.signsIn ? "signed in by itself " : "the sign-in sheet ") +
                                std::to_string(decidedAfter) + " ms after the answer")
                  << "\n";
        ASSERT_TRUE(decided) << "the start showed neither the sheet nor the main screen: "
                             << output.toStdString();
        EXPECT_EQ(requests.size(), 1)
            << "KeePassXC asked " << requests.size() << " times: " << output.toStdString();
        if (row.signsIn) {
            EXPECT_TRUE(output.contains("presenting VolumeAdjustController"))
                << "the start did not sign in by itself: " << output.toStdString();
            EXPECT_FALSE(output.contains("presenting LoginViewController"));
        } else {
            EXPECT_TRUE(output.contains("presenting LoginViewController")) << output.toStdString();
            EXPECT_FALSE(output.contains("presenting VolumeAdjustController"))
                << output.toStdString();
            // Told over the sheet, with the reason.
            EXPECT_TRUE(waitForOutput(app, output, "presenting CredentialsNotReadNotice", 10000))
                << output.toStdString();
            EXPECT_TRUE(output.contains(row.told)) << output.toStdString();
            const Window notice = awaitWindowNamed(display, "Notification");
            EXPECT_NE(notice, 0u) << "no notice on the screen";
            if (notice != 0) {
                EXPECT_GT(captureSettledScreen(display, notice, screenshotPath(row.screenshot)),
                          8u);
            }
        }
        app.kill();
        app.waitForFinished(10000);
    }
}

// The start's access request turned down, then a sign-in typed on the sheet over the items
// KeePassXC holds: each write over one of them has KeePassXC ask again, for that item alone, and
// the person turns it down. libsecret answers such a write as made; it is told as not kept all the
// same: in the log, with why, and in the notice that says where to act.
TEST_F(KeyringAccessConfirmationTest, AWriteWhoseRequestIsTurnedDownIsToldNotKept) {
    using namespace std::chrono_literals;
    if (IsSkipped()) return;
    testsupport::KeePassXCDesktop keepassxc(false, false, true);
    ASSERT_NO_FATAL_FAILURE(signInTypedThenKilled(keepassxc));

    QStringList requests;
    qint64 askedAfter = -1;
    qint64 decidedAfter = -1;
    ASSERT_TRUE(startAnswering(keepassxc, false, &requests, &askedAfter, &decidedAfter))
        << output.toStdString();
    ASSERT_NO_FATAL_FAILURE(acknowledgeTheNoticeAndTypeASignIn());
    // Each window KeePassXC shows about the writes, turned down once it has shown for half a
    // second, until a write is told as not kept.
    std::map<QString, QElapsedTimer> seen;
    QElapsedTimer waiting;
    waiting.start();
    int turnedDown = 0;
    while (!output.contains("did not keep") && waiting.elapsed() < 60000 &&
           app.state() != QProcess::NotRunning) {
        for (const QString& window :
             keepassxc.windows(testsupport::KeePassXCDesktop::kAccessRequest)) {
            if (!seen.count(window)) seen[window].start();
            if (seen[window].isValid() && seen[window].elapsed() >= 500) {
                keepassxc.close(window);
                seen[window].invalidate();
                ++turnedDown;
            }
        }
        app.waitForReadyRead(100);
        output += app.readAll();
    }
    std::cout << "the sign-in's writes: " << seen.size() << " window(s), " << turnedDown
              << " turned down\n";
    ASSERT_GT(turnedDown, 0) << "KeePassXC never asked about the writes: " << output.toStdString();
    EXPECT_TRUE(output.contains("did not keep")) << output.toStdString();
    EXPECT_TRUE(output.contains("may change it was turned down")) << output.toStdString();
    // The notice waits its turn behind the volume notice the sign-in opened.
    QElapsedTimer redraw;
    ASSERT_NO_FATAL_FAILURE(acknowledgeVolumeNotice(redraw));
    EXPECT_TRUE(waitForOutput(app, output, "presenting CredentialsNotKeptNotice", 20000))
        << output.toStdString();
    app.kill();
    app.waitForFinished(10000);
}

// The writes KeePassXC has made on its bus (env: a program's environment on it), as dbus-monitor
// sees them: each write (CreateItem) ends with its prompt's Completed signal, not dismissed, that
// carries the item written (an Unlock's carries a list). A write of an unchanged value leaves the
// item's Modified as it was: this is what tells that it was made.
class KeePassXCWrites {
public:
    explicit KeePassXCWrites(const QProcessEnvironment& env) {
        monitor_.setProcessEnvironment(env);
        testsupport::endsWithThisThread(monitor_);
        monitor_.start("dbus-monitor",
                       {"--session",
                        "type='signal',interface='org.freedesktop.Secret.Prompt',eavesdrop='true',"
                        "member='Completed'"});
    }
    ~KeePassXCWrites() {
        monitor_.kill();
        monitor_.waitForFinished(5000);
    }
    KeePassXCWrites(const KeePassXCWrites&) = delete;
    KeePassXCWrites& operator=(const KeePassXCWrites&) = delete;

    // True once the monitor watches (it prints the bus's own greeting first).
    bool watching() {
        using namespace std::chrono_literals;
        return testsupport::waitUntil(
            [this] {
                monitor_.waitForReadyRead(100);
                seen_ += monitor_.readAllStandardOutput();
                return !seen_.isEmpty();
            },
            10s);
    }
    // How many writes have been made since the monitor began.
    int made() {
        // Read from its pipe here: the test's thread runs no event loop for it.
        while (monitor_.waitForReadyRead(10)) seen_ += monitor_.readAllStandardOutput();
        seen_ += monitor_.readAllStandardOutput();
        static const QRegularExpression written(
            R"(member=Completed\s+boolean false\s+variant\s+object path "/org/freedesktop/secrets/collection/)");
        int count = 0;
        for (auto match = written.globalMatch(QString::fromUtf8(seen_)); match.hasNext();
             match.next())
            ++count;
        return count;
    }

    // What it printed (for failures).
    const QByteArray& seen() const { return seen_; }

private:
    QProcess monitor_;
    QByteArray seen_;
};

// The start's access request turned down (Escape: KeePassXC decides nothing for the run), then a
// sign-in typed on the sheet: its writes replace the four items an earlier run saved (the token,
// the e-mail, the password, the sign-in's type), each of which KeePassXC keeps locked to this run.
// The person sees one access request for all of them, allowed with the "Remember" box unticked
// (KeePassXC lets each item be used once, and each write is that use) or ticked, and every item is
// written without another window (each write asking for its own item would show four). A request
// turned down is told (AWriteWhoseRequestIsTurnedDownIsToldNotKept). Each row on a KeePassXC of
// its own.
TEST_F(KeyringAccessConfirmationTest, ATypedSignInAsksForItsItemsInOneWindow) {
    using namespace std::chrono_literals;
    using K = MRLockSmithKeychain;
    using Desktop = testsupport::KeePassXCDesktop;
    if (IsSkipped()) return;
    const char* const written[] = {K::kOVTokenAccount, K::kOVEmailAccount, K::kOVPasswordAccount,
                                   K::kOVLoginTypeAccount};
    for (const bool remember : {false, true}) {
        const char* const row = remember ? "Remember ticked" : "Remember unticked";
        SCOPED_TRACE(row);
        ASSERT_TRUE(removeLists());
        Desktop keepassxc(false, false, true);
        ASSERT_NO_FATAL_FAILURE(signInTypedThenKilled(keepassxc));
        for (const char* account : written) {
            ASSERT_EQ(keepassxc.itemsOf(kService, account), 1)
                << account << " is not in KeePassXC once: the row shows nothing";
        }
        QStringList startRequests;
        qint64 askedAfter = -1;
        qint64 decidedAfter = -1;
        ASSERT_TRUE(startAnswering(keepassxc, false, &startRequests, &askedAfter, &decidedAfter))
            << output.toStdString();
        KeePassXCWrites writes(keepassxc.environment());
        ASSERT_TRUE(writes.watching()) << "dbus-monitor does not watch KeePassXC's bus";
        ASSERT_NO_FATAL_FAILURE(acknowledgeTheNoticeAndTypeASignIn());

        // Each window answered once it has shown for half a second (a key pressed as a dialog
        // maps may land before it has its buttons' focus), until every item has been written.
        std::map<QString, QElapsedTimer> seen;
        const auto allWritten = [&] { return writes.made() >= std::ssize(written); };
        QElapsedTimer waiting;
        waiting.start();
        while (!allWritten() && waiting.elapsed() < 60000 && app.state() != QProcess::NotRunning) {
            for (const QString& window : keepassxc.windows(Desktop::kAccessRequest)) {
                if (!seen.count(window)) seen[window].start();
                if (!seen[window].isValid() || seen[window].elapsed() < 500) continue;
                keepassxc.answerAccess(window, Desktop::Access::AllowSelected, remember);
                seen[window].invalidate();
            }
            app.waitForReadyRead(100);
            output += app.readAll();
        }
        std::cout << row << ": the typed sign-in's access windows: " << seen.size()
                  << " (the start's: " << startRequests.size() << "), its items written "
                  << waiting.elapsed() << " ms after the sign-in was typed\n";
        ASSERT_TRUE(allWritten()) << "the sign-in's items were not all written within 60 s: "
                                  << output.toStdString()
                                  << "; KeePassXC's prompts: " << writes.seen().toStdString();
        EXPECT_EQ(seen.size(), 1u) << "KeePassXC asked " << seen.size()
                                   << " times for the sign-in's items: " << output.toStdString();
        EXPECT_EQ(writes.made(), std::ssize(written));
        EXPECT_FALSE(output.contains("did not keep")) << output.toStdString();
        app.kill();
        app.waitForFinished(10000);
    }
}

// KeePassXC confirming deletions too: the application signs out, and is killed while the
// sign-out's deletion of the token waits on KeePassXC's confirmation (which the person then
// cancels). The next start asks for access, and allowed, removes what the sign-out listed: the
// token and the password leave the database (into its recycle bin), and the sheet shows.
TEST_F(KeyringAccessConfirmationTest, AStartAllowedRemovesWhatAKilledSignOutLeft) {
    using namespace std::chrono_literals;
    using K = MRLockSmithKeychain;
    if (IsSkipped()) return;
    testsupport::KeePassXCDesktop keepassxc(false, true, true);
    ASSERT_TRUE(keepassxc.ready())
        << "KeePassXC did not come up: " << keepassxc.output().toStdString();
    Window main = 0;
    XWindowAttributes geometry{};
    ASSERT_NO_FATAL_FAILURE(signInByTyping(keepassxc, &main, &geometry));

    ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
    ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 10000))
        << output.toStdString();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return !keepassxc.windows(testsupport::KeePassXCDesktop::kDeleteConfirmation).isEmpty();
        },
        20s))
        << "the sign-out's deletion did not wait on KeePassXC: " << output.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished(10000));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (const QString& shown :
                 keepassxc.windows(testsupport::KeePassXCDesktop::kDeleteConfirmation))
                keepassxc.close(shown);
            return keepassxc.windows(testsupport::KeePassXCDesktop::kDeleteConfirmation).isEmpty();
        },
        10s))
        << "KeePassXC's confirmation stayed";
    ASSERT_EQ(keepassxc.itemsOf(kService, K::kOVTokenAccount), 1)
        << "the token went before the kill: the row shows nothing";
    ASSERT_EQ(keepassxc.itemsOf(kService, K::kOVPasswordAccount), 1);

    // The next start: the person allows the access request and each deletion.
    output.clear();
    startApp(on(keepassxc));
    QElapsedTimer starting;
    starting.start();
    QStringList requests;
    // The person answers each window once it has shown for half a second (a key pressed as a
    // dialog maps may land before it has its buttons' focus), and each once.
    std::map<QString, QElapsedTimer> seen;
    QStringList answered;
    const auto answerKeePassXC = [&] {
        using Desktop = testsupport::KeePassXCDesktop;
        for (const char* title : {Desktop::kAccessRequest, Desktop::kDeleteConfirmation}) {
            const QStringList shown = keepassxc.windows(title);
            for (const QString& window : shown) {
                if (title == Desktop::kAccessRequest && !requests.contains(window))
                    requests.append(window);
                if (!seen.count(window)) seen[window].start();
            }
            if (shown.isEmpty() || answered.contains(shown.first()) ||
                seen[shown.first()].elapsed() < 500)
                continue;
            answered.append(shown.first());
            if (title == Desktop::kAccessRequest)
                keepassxc.answer(title);
            else
                keepassxc.confirmDeletion();
        }
    };
    while (!output.contains("presenting LoginViewController") &&
           !output.contains("presenting VolumeAdjustController") && starting.elapsed() < 60000 &&
           app.state() != QProcess::NotRunning) {
        answerKeePassXC();
        app.waitForReadyRead(200);
        output += app.readAll();
    }
    EXPECT_TRUE(output.contains("presenting LoginViewController"))
        << "the next start did not show the sign-in sheet: " << output.toStdString();
    EXPECT_FALSE(output.contains("presenting VolumeAdjustController")) << output.toStdString();
    const bool gone = testsupport::waitUntil(
        [&] {
            answerKeePassXC();
            return keepassxc.itemsOf(kService, K::kOVTokenAccount) == 0 &&
                   keepassxc.itemsOf(kService, K::kOVPasswordAccount) == 0;
        },
        60s);
    std::cout << "the token and the password "
              << (gone ? "left KeePassXC " + std::to_string(starting.elapsed()) +
                             " ms after the start"
                       : std::string("stayed in KeePassXC 60 s"))
              << "; its access requests: " << requests.size() << "\n";
    EXPECT_TRUE(gone) << "what the sign-out left stayed in KeePassXC: " << output.toStdString();
    EXPECT_EQ(requests.size(), 1) << output.toStdString();
    // Where the database file keeps them once it is saved (KeePassXC saves each change soon
    // after it): no entry of either outside its recycle bin (a deletion by a client is a move
    // there, values and all).
    QStringList entries;
    const auto liveEntryLeft = [&entries] { return liveSignInEntryIn(entries); };
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            entries = keepassxc.entries();
            return !entries.isEmpty() && !liveEntryLeft();
        },
        20s))
        << "an entry outside the recycle bin: " << entries.join(", ").toStdString()
        << "; KeePassXC shows: " << keepassxc.titles().join(", ").toStdString();
    std::cout << "the database's entries: " << entries.join(", ").toStdString() << "\n";
    platform::SecretStoreLeftBehind list(platform::secretStoreLeftBehindPath(kService));
    EXPECT_FALSE(list.contains(K::kOVTokenAccount) || list.contains(K::kOVPasswordAccount))
        << "still listed once gone";
    app.kill();
    app.waitForFinished(10000);
}

// A person's way through KeePassXC's access confirmation: a start's request answered "Deny All &
// Future", the notice that says so acknowledged, a sign-in typed on the sheet (KeePassXC turns its
// writes down for the rest of that run), a sign-out (its removals turned down too, so listed), the
// window closed; then a start whose request the person answers "Allow Selected". That start shows
// the sign-in sheet and removes what the sign-out left: nothing of it in the database outside its
// recycle bin within 20 s of the sheet, and nothing of it listed. Each row on a KeePassXC of its
// own, every request answered with the dialog's "Remember" box unticked, or left ticked as the
// dialog opens. Unticked, KeePassXC lets the program use each item it allowed once: a start
// that read what it is to remove would find it locked again.
TEST_F(KeyringAccessConfirmationTest, AStartAllowedRemovesWhatASignOutAfterADenialLeft) {
    using namespace std::chrono_literals;
    using K = MRLockSmithKeychain;
    using Desktop = testsupport::KeePassXCDesktop;
    if (IsSkipped()) return;
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "Remember ticked" : "Remember unticked");
        ASSERT_TRUE(removeLists());
        Desktop keepassxc(false, false, true);
        ASSERT_NO_FATAL_FAILURE(signInTypedThenKilled(keepassxc));

        // Each access request KeePassXC shows between the starts' own, answered once it has shown
        // for half a second (a key pressed as a dialog maps may land before it has its buttons'
        // focus), as the run's start was answered.
        std::map<QString, QElapsedTimer> seen;
        Desktop::Access access = Desktop::Access::DenyAllAndFuture;
        const auto answerWhatShows = [&] {
            for (const QString& window : keepassxc.windows(Desktop::kAccessRequest)) {
                if (!seen.count(window)) seen[window].start();
                if (seen[window].isValid() && seen[window].elapsed() >= 500) {
                    keepassxc.answerAccess(window, access, remember);
                    seen[window].invalidate();
                }
            }
        };
        const auto answeringUntil = [&](const std::function<bool()>& done,
                                        std::chrono::milliseconds bound) {
            QElapsedTimer waiting;
            waiting.start();
            while (!done() && waiting.elapsed() < bound.count() &&
                   app.state() != QProcess::NotRunning) {
                answerWhatShows();
                app.waitForReadyRead(100);
                output += app.readAll();
            }
            return done();
        };

        // The start whose request is turned down for the rest of its run.
        QStringList deniedRequests;
        qint64 askedAfter = -1;
        qint64 decidedAfter = -1;
        ASSERT_TRUE(startAnswering(
            keepassxc,
            [&keepassxc, remember](const QString& window) {
                keepassxc.answerAccess(window, Desktop::Access::DenyAllAndFuture, remember);
            },
            &deniedRequests, &askedAfter, &decidedAfter))
            << output.toStdString();
        ASSERT_NO_FATAL_FAILURE(acknowledgeTheNoticeAndTypeASignIn());
        ASSERT_TRUE(answeringUntil(
            [&] { return output.contains("presenting VolumeAdjustController"); }, 25s))
            << output.toStdString();
        Window main = 0;
        XWindowAttributes geometry{};
        QElapsedTimer redraw;
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        // The sign-in's writes, turned down: told as not kept, in a notice of its own.
        ASSERT_TRUE(answeringUntil(
            [&] { return output.contains("presenting CredentialsNotKeptNotice"); }, 30s))
            << output.toStdString();
        ASSERT_TRUE(
            pressReturnOn(display, "Notification", app, output, "CredentialsNotKeptNotice closed"))
            << output.toStdString();
        const size_t signInRequests = seen.size();

        // The sign-out: its removals turned down, what it could not remove is listed.
        ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
        const std::string listPath = platform::secretStoreLeftBehindPath(kService);
        ASSERT_TRUE(answeringUntil(
            [&] {
                platform::SecretStoreLeftBehind list(listPath);
                return output.contains("presenting LoginViewController") &&
                       list.contains(K::kOVTokenAccount) && list.contains(K::kOVPasswordAccount);
            },
            30s))
            << "the sign-out did not list the token and the password: " << output.toStdString();
        ASSERT_EQ(keepassxc.itemsOf(kService, K::kOVTokenAccount), 1)
            << "the sign-out removed the token: the row shows nothing";
        ASSERT_EQ(keepassxc.itemsOf(kService, K::kOVPasswordAccount), 1);
        // Told why, and that the next start asks again; no window showed at the sign-out (the
        // start's answer stands for the run), and the notice claims none.
        ASSERT_TRUE(answeringUntil(
            [&] { return output.contains("presenting SignOutLeftBehindNotice"); }, 20s))
            << output.toStdString();
        const size_t signOutRequests = seen.size() - signInRequests;
        if (signOutRequests == 0) {
            EXPECT_TRUE(
                output.contains("when Orvane started, its request to let Orvane use them "
                                "was turned down"))
                << output.toStdString();
            EXPECT_FALSE(output.contains("asked whether Orvane may delete"))
                << output.toStdString();
        }
        EXPECT_TRUE(output.contains("the next start asks you to sign in")) << output.toStdString();
        const Window sheetOwner = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
        ASSERT_NE(sheetOwner, 0u);
        closeWindow(display, sheetOwner);
        ASSERT_TRUE(app.waitForFinished(10000)) << "the window closed, the application stayed";
        output += app.readAll();

        // The start whose request is allowed.
        QStringList allowedRequests;
        askedAfter = -1;
        decidedAfter = -1;
        ASSERT_TRUE(startAnswering(
            keepassxc,
            [&keepassxc, remember](const QString& window) {
                keepassxc.answerAccess(window, Desktop::Access::AllowSelected, remember);
            },
            &allowedRequests, &askedAfter, &decidedAfter))
            << output.toStdString();
        EXPECT_TRUE(output.contains("presenting LoginViewController"))
            << "the start did not show the sign-in sheet: " << output.toStdString();
        EXPECT_FALSE(output.contains("presenting VolumeAdjustController")) << output.toStdString();
        QElapsedTimer sheet;
        sheet.start();
        // What follows the start's own request is allowed too (the removals may ask again).
        access = Desktop::Access::AllowSelected;
        seen.clear();
        for (const QString& window : allowedRequests) seen[window].invalidate();
        QStringList entries;
        const auto liveEntryLeft = [&entries] { return liveSignInEntryIn(entries); };
        const bool removed = answeringUntil(
            [&] {
                entries = keepassxc.entries();
                return !entries.isEmpty() && !liveEntryLeft();
            },
            20s);
        const qint64 removedAfter = sheet.elapsed();
        output += app.readAll();
        const size_t laterRequests = seen.size() - static_cast<size_t>(allowedRequests.size());
        std::cout << (remember ? "Remember ticked" : "Remember unticked")
                  << ": access requests: the denied start " << deniedRequests.size()
                  << ", its sign-in's writes " << signInRequests << ", its sign-out "
                  << signOutRequests << "; the allowed start " << allowedRequests.size()
                  << " (asked " << askedAfter << " ms after the start, the sheet " << decidedAfter
                  << " ms after the answer), after its sheet " << laterRequests
                  << "; the token and "
                  << "the password "
                  << (removed ? "out of the database " + std::to_string(removedAfter) +
                                    " ms after the sheet"
                              : std::string("still in the database 20 s after the sheet"))
                  << "\n";
        EXPECT_TRUE(removed) << "an entry outside the recycle bin: "
                             << entries.join(", ").toStdString() << "; " << output.toStdString();
        EXPECT_GE(allowedRequests.size(), 1) << "the allowed start never asked";
        EXPECT_TRUE(answeringUntil(
            [&] {
                platform::SecretStoreLeftBehind list(listPath);
                return !list.contains(K::kOVTokenAccount) && !list.contains(K::kOVPasswordAccount);
            },
            10s))
            << "still listed once gone: " << output.toStdString();
        app.kill();
        app.waitForFinished(10000);
    }
}

// What the application holds of the password and the token after a sign-out: a core dump, a
// swap file or another reader of its memory taken a few seconds after the person signed out
// finds no copy of either, whether the person signed in on the sheet (the password through the
// fields, the request and the keyring's write) or the start signed in by itself with what the
// keyring kept. While signed in, the copies found are printed only: the session needs them.
// A part of its own in CTest (app_sign_out_memory_test).
class SignOutMemoryTest : public SignOutKillTest {};

TEST_F(SignOutMemoryTest, NoCopyOfThePasswordOrTheTokenOutlivesTheSignOut) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    const auto held = &heldInTheKeyring;
    struct Case {
        const char* name;
        bool typed;  // signed in on the sheet, rather than by itself with the stored credentials
    };
    for (const Case& c : {Case{"signed in on the sheet", true},
                          Case{"signed in by itself with the stored credentials", false}}) {
        SCOPED_TRACE(c.name);
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(
            startSignedIn(&main, &geometry, c.typed ? SignIn::Typed : SignIn::Stored));
        const auto token =
            inKeyring(MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVTokenKey);
        ASSERT_TRUE(token && !token->isEmpty());
        const std::vector<Secret> secrets{{"password", kDemoPassword},
                                          {"token", token->toStdString()}};
        const auto pid = static_cast<pid_t>(app.processId());

        const auto signedIn = secretCopiesIn(pid, secrets);
        ASSERT_TRUE(signedIn) << "the application's memory could not be read";
        std::cout << c.name << ": " << signedIn->size() << " copies while signed in\n";
        for (const SecretCopy& copy : *signedIn) std::cout << "  " << describe(copy) << "\n";

        ASSERT_NO_FATAL_FAILURE(confirmSignOut(main, geometry));
        const auto confirmed = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 10000))
            << "the sheet did not show: " << output.toStdString();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                return !held(MRLockSmithKeychain::kOVTokenAccount) &&
                       !held(MRLockSmithKeychain::kOVPasswordAccount);
            },
            10s))
            << "the sign-out never removed the token and the password: " << output.toStdString();
        // Read as soon as the sign-out's work is done (what it let go of is wiped by then), and
        // again 5 s after the sign-out was confirmed, when a dump of the process is taken in the
        // scenario (a time in it, not a wait for a condition).
        struct Moment {
            const char* when;
            std::chrono::steady_clock::time_point at;
        };
        for (const Moment& moment : {Moment{"once the sign-out was done", {}},
                                     Moment{"5 s after the sign-out", confirmed + 5s}}) {
            std::this_thread::sleep_until(moment.at);
            const auto found = secretCopiesIn(pid, secrets);
            ASSERT_TRUE(found) << "the application's memory could not be read";
            std::cout << c.name << ", " << moment.when << ": " << found->size() << " copies\n";
            for (const SecretCopy& copy : *found) {
                if (const auto library = keptByALibrary(copy)) {
                    std::cout << "  kept by a library (" << *library << "): " << describe(copy)
                              << "\n";
                } else {
                    ADD_FAILURE() << moment.when << ": " << describe(copy);
                }
            }
        }
        EXPECT_EQ(app.state(), QProcess::Running) << output.toStdString();
        app.kill();
        app.waitForFinished(10000);
    }
}

// A person listening to a band ends the application with the tone sounding, each way it can
// end: the main window closed, Ctrl-C in the terminal that started it (SIGINT), a desktop's
// logout (SIGTERM), the main window destroyed by another client rather than closed, or the
// display connection killed by another client (xkill, a window manager's "kill window", the X
// server going at a logout: the toolkit ends the process through exit(1)). What the sink plays
// ends in the tone's fall, never in a cut, and the process ends by itself within a few seconds
// (with status 0, or the toolkit's 1), on PulseAudio and on PipeWire. The sink's recording asks for
// no latency of its own, so the sink keeps to what the tone's stream asks for (on PulseAudio, with
// nothing else playing, it renders about 400 ms ahead, as a desktop's sink does).
class QuitMidToneTest : public EndToEndTest {
protected:
    static constexpr size_t kRate = 44100;
    static constexpr size_t kWindow = kRate / 200;  // 5 ms
    // A whole loop of a band's tone file (about 2.6 s), and the start's ramp and some.
    static constexpr size_t kLoop = 98 * 1152;
    static constexpr size_t kAfterStart = 4096;

    // How the application is ended: what a person (or the desktop) does to the main window or
    // the process.
    struct Ending {
        const char* name;
        const char* key;  // what its figures are recorded under
        std::function<void(Window main)> end;
        int status = 0;  // the exit status it ends with
    };

    // Each way of ending, each from a new start on a new sound server; the X server and the
    // local service are shared.
    void endMidTone(testsupport::PrivatePulseServer::Kind kind) {
        ASSERT_NO_FATAL_FAILURE(startForSoundServer(kind));
        if (IsSkipped()) return;
        const auto signal = [this](int number) {
            ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), number), 0);
        };
        const Ending endings[] = {
            {"the main window closed", "closed",
             [this](Window main) { closeWindow(display, main); }},
            {"Ctrl-C in its terminal (SIGINT)", "sigint", [&](Window) { signal(SIGINT); }},
            {"a desktop's logout (SIGTERM)", "sigterm", [&](Window) { signal(SIGTERM); }},
            {"the main window destroyed by another client", "destroyed",
             [this](Window main) {
                 XDestroyWindow(display, main);
                 XFlush(display);
             }},
            // As xkill does: the server closes the connection of the window's client, and the
            // toolkit, finding it broken, calls exit(1).
            {"the display connection killed by another client", "display_killed",
             [this](Window main) {
                 XKillClient(display, main);
                 XSync(display, False);
             },
             1},
        };
        for (const Ending& ending : endings) {
            SCOPED_TRACE(ending.name);
            endMidTone(kind, ending);
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished(5000);
            }
        }
    }

    void endMidTone(testsupport::PrivatePulseServer::Kind kind, const Ending& ending) {
        output.clear();
        testsupport::PrivatePulseServer server(kind);
        ASSERT_EQ(server.start(), "");
        const testsupport::ScopedEnv serverEnv("PULSE_SERVER", server.address());
        const std::string path = server.dir().sub("heard.raw");
        testsupport::Recording heard(path);
        std::optional<testsupport::ChildProcess> parec;
        ASSERT_EQ(
            testsupport::recordMonitor(parec, server, path, testsupport::PrivatePulseServer::kSink,
                                       testsupport::kSinkOwnLatency),
            "");

        QProcessEnvironment extra;
        extra.insert("PULSE_SERVER", QString::fromStdString(server.address()));
        extra.insert("ORVANE_AUDIO_OUTPUT", "pulse");
        ASSERT_NO_FATAL_FAILURE(startAndSignInByTyping(extra));
        QElapsedTimer redraw;
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));

        ASSERT_NO_FATAL_FAILURE(playBand5AtTheTop(main));
        HeardTone tone;
        ASSERT_NO_FATAL_FAILURE(hearAWholeLoop(heard, tone));

        QElapsedTimer quitTimer;
        quitTimer.start();
        ending.end(main);
        const bool ended = app.waitForFinished(30000);
        const qint64 quitMs = quitTimer.elapsed();
        RecordProperty(std::string("quit_ms_") + ending.key, static_cast<int>(quitMs));
        output += app.readAll();
        ASSERT_TRUE(ended) << "still running 30 s after it was ended: " << output.toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(app.exitCode(), ending.status) << output.toStdString();
        // The fall waits for what the sink renders ahead (about 1 s at a desktop's latency) and
        // the keyring's work for at most 3 s.
        EXPECT_LT(quitMs, 5000) << output.toStdString();
        EXPECT_FALSE(output.contains("fall was not heard"))
            << "the quit closed the output at its bound, not once the fall was heard: "
            << output.toStdString();
        ToneEnd end;
        ASSERT_NO_FATAL_FAILURE(hearTheEnd(heard, tone, end));
        RecordProperty(std::string("last_window_percent_") + ending.key,
                       static_cast<int>(std::lround(100 * end.last / tone.typical)));
        RecordProperty(
            std::string("last_100ms_loudest_db_x10_") + ending.key,
            static_cast<int>(std::lround(200 * std::log10(end.lastLoudest / tone.loudest))));
        EXPECT_LE(end.last, 0.1 * tone.typical)
            << "the tone's last 5 ms at " << 100 * end.last / tone.typical
            << " % of its level: cut\n"
            << output.toStdString();
        EXPECT_LE(20 * std::log10(end.lastLoudest / tone.loudest), 3.0)
            << "a 5 ms window of the last 100 ms over the loudest the tone was heard at";
    }

    // The headphone on, the left ear, band 5, and the level slider dragged to its top.
    void playBand5AtTheTop(Window main) {
        clickIn(display, main, 576, 78);
        clickIn(display, main, 106, 648);
        clickIn(display, main, kBand5X, kBand5Y);
        dragIn(display, main, kSliderHandleX, kSliderHandleY, kSliderHandleX, kSliderTopY);
    }

    // The tone heard over a whole loop at the slider's top: where the loop starts, and its
    // median and loudest 5 ms levels.
    struct HeardTone {
        size_t from = 0;
        double typical = 0;
        double loudest = 0;
    };
    // The tone is the left channel's first sound (the right may carry another stream's).
    void hearAWholeLoop(testsupport::Recording& heard, HeardTone& tone) {
        std::optional<size_t> onset;
        size_t searched = 0;
        ASSERT_TRUE(pollFor(
            [&] {
                heard.update();
                for (; !onset && searched < heard.frames(); ++searched) {
                    if (std::abs(heard.sample(searched, 0)) > 64) onset = searched;
                }
                if (onset) tone.from = *onset + kRate + kAfterStart;
                return onset && heard.frames() >= tone.from + kLoop;
            },
            30000))
            << "no tone heard\n"
            << output.toStdString();
        std::vector<double> levels;
        for (size_t w = tone.from; w + kWindow <= tone.from + kLoop; w += kWindow / 8) {
            const double level = leftLevel(heard, w);
            tone.loudest = std::max(tone.loudest, level);
            if ((w - tone.from) % kWindow == 0) levels.push_back(level);
        }
        std::nth_element(levels.begin(),
                         levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2),
                         levels.end());
        tone.typical = levels[levels.size() / 2];
        ASSERT_GT(tone.typical, 0);
    }

    // How the tone ended, once the application has: its last 5 ms window's level, and the
    // loudest 5 ms window of its last 100 ms.
    struct ToneEnd {
        double last = 0;
        double lastLoudest = 0;
    };
    void hearTheEnd(testsupport::Recording& heard, const HeardTone& tone, ToneEnd& toneEnd) {
        // Until the sink has played well past the quit, silence included.
        const size_t atQuit = heard.update();
        ASSERT_TRUE(pollFor([&] { return heard.update() >= atQuit + 2 * kRate; }, 20000));
        size_t end = heard.frames();
        // The sink plays exact zeros once nothing plays on it: the tone ends at its last sample.
        while (end > tone.from && heard.sample(end - 1, 0) == 0) --end;
        ASSERT_GT(end, tone.from + kLoop) << "the tone stopped before the application was ended";
        toneEnd.last = leftLevel(heard, end - kWindow);
        for (size_t w = end - kRate / 10; w + kWindow <= end; w += kWindow / 8) {
            toneEnd.lastLoudest = std::max(toneEnd.lastLoudest, leftLevel(heard, w));
        }
    }

    static bool pollFor(const std::function<bool()>& done, int ms) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms) return false;
            QThread::msleep(20);
        }
        return true;
    }

    // A press at (x, y) of the window, moved to (toX, toY) in `steps` steps `every` apart and
    // released there, as a drag.
    static void dragIn(Display* display, Window window, int x, int y, int toX, int toY,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20),
                       int steps = 10) {
        const auto moveTo = [&](int atX, int atY) {
            movePointerTo(display, window, QPoint(atX, atY));
            std::this_thread::sleep_for(every);
        };
        moveTo(x, y);
        XTestFakeButtonEvent(display, 1, True, 0);
        for (int step = 1; step <= steps; ++step)
            moveTo(x + (toX - x) * step / steps, y + (toY - y) * step / steps);
        XTestFakeButtonEvent(display, 1, False, 0);
        XFlush(display);
    }

    // Where band 5 and the level slider are on the main window at its first size.
    static constexpr int kBand5X = 250;
    static constexpr int kBand5Y = 205;
    static constexpr int kSliderHandleX = 1000;
    static constexpr int kSliderHandleY = 377;
    static constexpr int kSliderTopY = 200;
};

TEST_F(QuitMidToneTest, EachWayOfEndingMidToneEndsInTheFallOnPulseAudio) {
    endMidTone(testsupport::PrivatePulseServer::Kind::PulseAudio);
}

TEST_F(QuitMidToneTest, EachWayOfEndingMidToneEndsInTheFallOnPipeWire) {
    endMidTone(testsupport::PrivatePulseServer::Kind::PipeWire);
}

// The run command (scripts/start.sh, on this build) started by root for the person who asked
// through sudo (SUDO_USER: nobody, or ORVANE_DESKTOP_USER), the real application playing a tone
// at the level slider's top on a private sound server, then two Ctrl-C in the run's terminal
// 30 ms apart. The run changes user in place, so the application is its own child and both
// signals reach the application alone, not an intermediary that kills it: the tone ends in its
// fall, its last 5 ms at least 20 dB under its level, and the run ends with what it started.
class RunForAnotherUserTest : public QuitMidToneTest {
protected:
    void twoCtrlCAsTheToneSounds(testsupport::PrivatePulseServer::Kind kind) {
        if (::geteuid() != 0) GTEST_SKIP() << "the run changes user only when root runs it";
        const std::string user =
            qEnvironmentVariable("ORVANE_DESKTOP_USER", QStringLiteral("nobody")).toStdString();
        const passwd* entry = ::getpwnam(user.c_str());
        if (entry == nullptr) GTEST_SKIP() << "no user " << user << " on this machine";
        const std::string reach = "setpriv --reuid=" + std::to_string(entry->pw_uid) +
                                  " --regid=" + std::to_string(entry->pw_gid) +
                                  " --clear-groups test -x " ORVANE_APP_BINARY;
        if (std::system(reach.c_str()) != 0) {
            GTEST_SKIP() << user << " cannot run " ORVANE_APP_BINARY
                         << " (the checkout is in a folder closed to other users)";
        }
        ORVANE_SKIP_WITHOUT_SOUND_SERVER(kind);
        ASSERT_NO_FATAL_FAILURE(startXServer());
        testsupport::PrivatePulseServer server(kind);
        ASSERT_EQ(server.start(), "");
        // The server takes anonymous clients on its socket; the folders on the way to it are
        // root's own, and the user may pass through them.
        for (const std::string& folder :
             {server.dir().path(), server.dir().sub("run"), server.dir().sub("run/pulse")}) {
            if (std::filesystem::is_directory(folder)) ::chmod(folder.c_str(), 0711);
        }
        const testsupport::ScopedEnv serverEnv("PULSE_SERVER", server.address());
        const std::string path = server.dir().sub("heard.raw");
        testsupport::Recording heard(path);
        std::optional<testsupport::ChildProcess> parec;
        ASSERT_EQ(
            testsupport::recordMonitor(parec, server, path, testsupport::PrivatePulseServer::kSink,
                                       testsupport::kSinkOwnLatency),
            "");

        // The run on this build, with its own services on free ports and its own folders.
        const QString build = QFileInfo(QStringLiteral(ORVANE_APP_BINARY)).dir().absolutePath() +
                              QStringLiteral("/..");
        QProcessEnvironment runEnv = QProcessEnvironment::systemEnvironment();
        runEnv.insert("DISPLAY", displayName);
        runEnv.insert("QT_QPA_PLATFORM", "xcb");
        runEnv.insert("PULSE_SERVER", QString::fromStdString(server.address()));
        runEnv.insert("ORVANE_AUDIO_OUTPUT", "pulse");
        runEnv.insert("ORVANE_HTTP_TIMEOUT_SECONDS", "10");
        runEnv.insert("ORVANE_BUILD_DIR", build);
        runEnv.insert("ORVANE_SERVICE_PORT", QString::number(testsupport::freeLoopbackPort()));
        runEnv.insert("ORVANE_KIT_SERVICE_PORT", QString::number(testsupport::freeLoopbackPort()));
        runEnv.insert("ORVANE_SERVICE_DATABASE", dir.filePath("run-service.sqlite"));
        runEnv.insert("ORVANE_KIT_SERVICE_DIR", dir.filePath("run-kit-service"));
        runEnv.insert("ORVANE_DEMO_PASSWORD", kDemoPassword);
        runEnv.insert("SUDO_USER", QString::fromStdString(user));
        app.setProcessEnvironment(runEnv);
        // Ends with this thread, and leads a process group of its own, as a shell's job does: the
        // terminal's Ctrl-C goes to the whole group.
        app.setChildProcessModifier([parent = ::getpid()] {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
            ::setpgid(0, 0);
        });
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start("bash", {QStringLiteral(ORVANE_SOURCE_DIR "/scripts/start.sh")});
        ASSERT_TRUE(app.waitForStarted(5000));
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 60000))
            << output.toStdString();
        ASSERT_TRUE(output.contains(QByteArray("run: starting the application as ") +
                                    QByteArray::fromStdString(user)))
            << output.toStdString();
        ASSERT_TRUE(waitForSheetFocus(display)) << "no sign-in sheet has the keyboard";
        ASSERT_TRUE(typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
            << "no sign-in sheet has the keyboard";
        QElapsedTimer redraw;
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        // The user has no keyring here (no session bus of theirs): the notice that the sign-in
        // is kept until the quit follows, answered as a person does.
        if (waitForOutput(app, output, "presenting CredentialsNotKeptNotice", 15000)) {
            ASSERT_TRUE(pressReturnOn(display, "Notification", app, output,
                                      "CredentialsNotKeptNotice closed"))
                << output.toStdString();
        }
        ASSERT_NO_FATAL_FAILURE(playBand5AtTheTop(main));
        HeardTone tone;
        ASSERT_NO_FATAL_FAILURE(hearAWholeLoop(heard, tone));

        const auto run = static_cast<pid_t>(app.processId());
        QElapsedTimer quitTimer;
        quitTimer.start();
        ASSERT_EQ(::kill(-run, SIGINT), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(::kill(-run, SIGINT), 0);
        const bool ended = app.waitForFinished(30000);
        const qint64 quitMs = quitTimer.elapsed();
        output += app.readAll();
        ASSERT_TRUE(ended) << "the run still going 30 s after: " << output.toStdString();
        EXPECT_EQ(app.exitCode(), 130) << output.toStdString();
        EXPECT_FALSE(output.contains("did not end within")) << output.toStdString();
        ToneEnd end;
        ASSERT_NO_FATAL_FAILURE(hearTheEnd(heard, tone, end));
        const double fallDb = 20 * std::log10(std::max(end.last, 1e-9) / tone.typical);
        std::cout << "two Ctrl-C 30 ms apart: the run ended " << quitMs
                  << " ms after the first; the tone's last 5 ms " << -fallDb
                  << " dB under its level\n";
        RecordProperty("run_ms", static_cast<int>(quitMs));
        RecordProperty("last_window_db_x10", static_cast<int>(std::lround(10 * fallDb)));
        EXPECT_LE(fallDb, -20.0) << "the tone was cut\n" << output.toStdString();
        EXPECT_LE(20 * std::log10(end.lastLoudest / tone.loudest), 3.0)
            << "a 5 ms window of the last 100 ms over the loudest the tone was heard at";
    }
};

TEST_F(RunForAnotherUserTest, TwoCtrlCLetTheToneFallOnPulseAudio) {
    twoCtrlCAsTheToneSounds(testsupport::PrivatePulseServer::Kind::PulseAudio);
}

TEST_F(RunForAnotherUserTest, TwoCtrlCLetTheToneFallOnPipeWire) {
    twoCtrlCAsTheToneSounds(testsupport::PrivatePulseServer::Kind::PipeWire);
}

// A tone through stalls longer than what the application writes ahead of the sound server, each a
// row of a table: the server stopped (SIGSTOP, as a loaded desktop's server stalls) for 1.5 s while
// the person drags the level slider through ten levels, and for 5 s with four lowerings in it; the
// application itself stopped as long (a machine swapping), the 5 s one with the level lowered as
// it goes on; and band changes by hovering inside one stall of the server (thirty in 1.5 s, forty
// in 3 s). What the sink plays is recorded beside another application's sine on the right
// channel, so that a silence of the tone (its output ran dry) is told from one of the whole sink.
// An output that runs dry falls silent, its last 5 ms at least 20 dB under the tone, and comes
// back with a rise, its first 5 ms at least 20 dB under; no step larger than the same changes
// make unstalled, nothing over the level asked. After a sweep the band under the pointer plays at
// its level from 200 ms after the wake on. Each row prints its figures; ORVANE_STALL_RUNS and
// ORVANE_STALL_ROWS repeat rows and choose them (docs/tests.md).
class ToneThroughAStallTest : public QuitMidToneTest {
protected:
    static constexpr auto kStall = std::chrono::milliseconds(1500);
    // The ten level changes: the slider's knob dragged from its top (its middle at y 241) 60
    // pixels down, about 2 dBr a step, a step every 100 ms; and back.
    static constexpr int kSliderKnobTopY = 241;
    static constexpr int kSliderLoweredY = kSliderKnobTopY + 60;
    static constexpr auto kDragEvery = std::chrono::milliseconds(100);
    // Band 5 and a point of band 1, the inner turn's top, just under it: a hover from one to
    // the other changes the band.
    static constexpr QPoint kBand5{kBand5X, kBand5Y};
    static constexpr QPoint kBand1{240, 265};
    static constexpr size_t kSettle = kRate * 3 / 2;  // more than what is written ahead

    // The server stopped for `stall` with the slider's knob dragged from its top to the same
    // lowered place in `changes` steps, `every` apart, inside it.
    struct ServerStall {
        const char* key;
        std::chrono::milliseconds stall;
        int changes;
        std::chrono::milliseconds every;
    };
    static constexpr ServerStall kServerStalls[] = {
        {"server_stalled_with_ten_changes", kStall, 10, kDragEvery},
        {"server_stalled_5s_with_four_lowerings", std::chrono::milliseconds(5000), 4,
         std::chrono::milliseconds(900)},
    };
    // The application stopped (SIGSTOP) for `stop`, and the knob dragged through ten levels as it
    // goes on where `lowerAfter`.
    struct ApplicationStop {
        const char* key;
        std::chrono::milliseconds stop;
        bool lowerAfter;
    };
    static constexpr ApplicationStop kApplicationStops[] = {
        {"application_stopped", kStall, false},
        {"application_stopped_5s_then_lowered", std::chrono::milliseconds(5000), true},
    };
    // The pointer moved between band 5 and band 1 `changes` times, `apart`, inside one stall of
    // the server of `stall`, ending on band 5.
    struct Sweep {
        const char* key;
        std::chrono::milliseconds stall;
        int changes;
        std::chrono::milliseconds apart;
    };
    static constexpr Sweep kSweeps[] = {
        {"sweep_of_30_changes_in_1_5s", kStall, 30, std::chrono::milliseconds(45)},
        {"sweep_of_40_changes_in_3s", std::chrono::milliseconds(3000), 40,
         std::chrono::milliseconds(60)},
    };
    // ORVANE_STALL_RUNS: how many times each row runs (1 unless set).
    static int stallRunsAsked() {
        bool ok = false;
        const int runs = qEnvironmentVariableIntValue("ORVANE_STALL_RUNS", &ok);
        return ok && runs > 0 ? runs : 1;
    }
    // How many times the row `key` runs: ORVANE_STALL_RUNS (1 unless set), and 0 where
    // ORVANE_STALL_ROWS is set (words parted by commas) and `key` holds none of its words.
    static int stallRuns(const std::string& key) {
        const QStringList rows =
            qEnvironmentVariable("ORVANE_STALL_ROWS").split(u',', Qt::SkipEmptyParts);
        const QString row = QString::fromStdString(key);
        if (!rows.isEmpty() && std::none_of(rows.begin(), rows.end(),
                                            [&](const QString& w) { return row.contains(w); }))
            return 0;
        return stallRunsAsked();
    }
    static std::string runKey(const std::string& key, int run) {
        return run == 1 ? key : key + "_run" + std::to_string(run);
    }

    // The left channel's median 5 ms level over the frames [from, to).
    static double medianLevel(const testsupport::Recording& heard, size_t from, size_t to) {
        std::vector<double> levels;
        for (size_t w = from; w + kWindow <= to; w += kWindow)
            levels.push_back(leftLevel(heard, w));
        if (levels.empty()) return 0;
        std::nth_element(levels.begin(),
                         levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2),
                         levels.end());
        return levels[levels.size() / 2];
    }

    // Waits until the recording holds `frames`.
    void recordUntil(testsupport::Recording& heard, size_t frames) {
        ASSERT_TRUE(pollFor([&] { return heard.update() >= frames; }, 20000))
            << "the recording stalled";
    }

    // Where the server woke in the recording, the server stopped at its frame atPause for
    // `stalled`: where the sink came back after PipeWire's fade of every stream, else (a
    // PulseAudio catching up) the stall's length after atPause.
    void serverWoke(testsupport::Recording& heard, size_t atPause,
                    std::chrono::steady_clock::duration stalled, size_t& woke) {
        const size_t estimate = atPause + testsupport::framesIn(stalled);
        ASSERT_NO_FATAL_FAILURE(recordUntil(heard, estimate + kRate));
        const auto back = testsupport::sinkCameBack(heard, atPause, estimate + kRate / 2 - atPause);
        woke = back.value_or(estimate);
        std::cout << "the server woke " << (woke - atPause) * 1000 / kRate
                  << " ms into the recording after it stopped ("
                  << (back ? "where the sink came back" : "the stall's length") << ")\n";
    }

    // What the ten level changes made unstalled give: the largest third difference heard while
    // they ramp, or in the whole loop of the tone heard before them (the tone's own, which a
    // span of the changes holds at its peak or not: the bound of a stalled change's step), and
    // the level they end at.
    struct Unstalled {
        double largestStep = 0;
        double lowered = 0;
    };
    void changeUnstalled(testsupport::BesideAnotherStream& sink, Window main, const HeardTone& tone,
                         Unstalled& u) {
        testsupport::Recording& heard = sink.recording;
        {
            const std::vector<float> samples = testsupport::heardSamples(heard);
            const std::vector<bool> gaps = testsupport::sinkGapsAndJumps(heard, samples);
            u.largestStep =
                testsupport::stepsIn(samples, gaps, tone.from, tone.from + kLoop, 1e9, kRate, 0)
                    .largest;
        }
        const auto largestStepOf = [&](const std::function<void()>& change) {
            const size_t from = heard.update();
            change();
            const size_t to = heard.update() + kRate / 2;
            recordUntil(heard, to + kSettle);
            const std::vector<float> samples = testsupport::heardSamples(heard);
            const std::vector<bool> gaps = testsupport::sinkGapsAndJumps(heard, samples);
            return testsupport::stepsIn(samples, gaps, from, to, 1e9, kRate, 0).largest;
        };
        u.largestStep =
            std::max(u.largestStep, largestStepOf([&] { lowerThroughTenLevels(main); }));
        const size_t settled = heard.frames() - kRate / 2;
        u.lowered = medianLevel(heard, settled, settled + kRate / 2);
        u.largestStep = std::max(u.largestStep, largestStepOf([&] { raiseBack(main); }));
        ASSERT_GT(u.lowered, 0);
    }
    void lowerThroughTenLevels(Window main) { lowerInSteps(main, 10, kDragEvery); }
    // The knob dragged from the top to the same lowered place in `steps` steps, `every` apart.
    void lowerInSteps(Window main, int steps, std::chrono::milliseconds every) {
        dragIn(display, main, kSliderHandleX, kSliderKnobTopY, kSliderHandleX, kSliderLoweredY,
               every, steps);
    }
    void raiseBack(Window main) {
        dragIn(display, main, kSliderHandleX, kSliderLoweredY, kSliderHandleX, kSliderTopY);
    }

    // What was heard across a stall that began at the recording's frame atPause and ended at
    // woke (as the sink played them), against the tone before (its median 5 ms level and its
    // loudest over a whole loop), the level asked last, and the same changes made unstalled:
    // from 300 ms before the stall to 1.5 s after the wake (past what PipeWire's server held from
    // before the stall and plays on after it), and the level heard from 2.5 s after the wake.
    // Nothing further: a loaded machine's server misses periods of the tone's stream alone now
    // and then, which no client can prevent.
    void expectFallAndRise(testsupport::BesideAnotherStream& sink, size_t atPause, size_t woke,
                           const HeardTone& tone, double asked, const Unstalled& unstalled,
                           const std::string& key) {
        testsupport::Recording& heard = sink.recording;
        const size_t begin = atPause - kRate * 3 / 10;
        const size_t end = woke + kRate * 3 / 2;
        const size_t settled = woke + kRate * 5 / 2;
        ASSERT_NO_FATAL_FAILURE(recordUntil(heard, settled + kRate / 2));
        EXPECT_TRUE(sink.other->running()) << "the other stream played throughout";
        const std::vector<float> samples = testsupport::heardSamples(heard);
        const std::vector<bool> gaps = testsupport::sinkGapsAndJumps(heard, samples);
        const auto msFromWake = [woke](size_t frame) {
            return (static_cast<long long>(frame) - static_cast<long long>(woke)) * 1000 /
                   static_cast<long long>(kRate);
        };
        // Each silence of the tone's own: what was written ahead ended in a fall, and what came
        // after rose from the silence heard.
        const auto silences = testsupport::silencesOfTheTone(heard, gaps, begin, end);
        std::string found;
        for (const testsupport::Silence& silence : silences) {
            ASSERT_GT(silence.at, begin + kWindow);
            const double lastDb =
                testsupport::dBAgainst(leftLevel(heard, silence.at - kWindow), tone.typical);
            // Against the louder of the level asked and what follows (from 20 to 120 ms after,
            // the level it rose to): a tone that comes back at the level asked without a rise is
            // no quieter than either.
            const double firstDb =
                testsupport::dBAgainst(leftLevel(heard, silence.end),
                                       std::max(asked, medianLevel(heard, silence.end + kRate / 50,
                                                                   silence.end + kRate * 3 / 25)));
            std::ostringstream line;
            line << std::fixed << std::setprecision(1) << " " << silence.own * 1000 / kRate
                 << " ms from " << msFromWake(silence.at) << " ms after the wake: last 5 ms "
                 << lastDb << " dB, first 5 ms " << firstDb << " dB;";
            found += line.str();
            EXPECT_LE(lastDb, -20.0) << "the tone's last 5 ms before a silence of "
                                     << silence.own * 1000 / kRate << " ms: cut, not a fall";
            if (silence.end < end) {
                EXPECT_LE(firstDb, -20.0) << "the tone's first 5 ms after a silence of "
                                          << silence.own * 1000 / kRate << " ms: no rise";
            }
        }
        // No step larger than the unstalled changes' (by half, and what 16-bit samples add: a
        // join's crossfade meets the tone at another phase than a ramp does; a cut shows 5 to 30
        // times the unstalled changes' largest).
        const double stepBound = 1.5 * unstalled.largestStep + 16;
        const testsupport::Steps steps =
            testsupport::stepsIn(samples, gaps, begin, end, stepBound, kRate / 10, 0);
        // Never over the level asked: the top of the slider's, heard before.
        double loudest = 0;
        for (size_t w = begin; w + kWindow <= end; w += kWindow / 8)
            loudest = std::max(loudest, leftLevel(heard, w));
        const double overDb = testsupport::dBAgainst(loudest, tone.loudest);
        // And the level asked last is what is heard once it settled.
        const double afterDb =
            testsupport::dBAgainst(medianLevel(heard, settled, settled + kRate / 2), asked);
        const auto unjudged = std::count(gaps.begin() + static_cast<std::ptrdiff_t>(begin),
                                         gaps.begin() + static_cast<std::ptrdiff_t>(end), true);
        std::cout << key << ": " << unjudged * 1000 / static_cast<long>(kRate)
                  << " ms of the sink's own gaps and jumps; silences of the tone:"
                  << (found.empty() ? " none" : found) << " largest third difference "
                  << steps.largest << " (unstalled " << unstalled.largestStep << ") "
                  << msFromWake(steps.largestAt) << " ms after the wake; loudest 5 ms " << overDb
                  << " dB against the loudest before; settled " << afterDb
                  << " dB against the level asked\n";
        RecordProperty(key + "_largest_step", static_cast<int>(steps.largest));
        RecordProperty(key + "_silences", static_cast<int>(silences.size()));
        EXPECT_TRUE(steps.at.empty())
            << steps.at.size() << " steps over " << stepBound << ", the first "
            << (steps.at.empty() ? 0 : msFromWake(steps.at[0])) << " ms after the wake; largest "
            << steps.largest;
        EXPECT_LE(overDb, 1.0) << "a 5 ms window over the loudest the tone was heard at";
        EXPECT_NEAR(afterDb, 0.0, 1.5) << "the level heard once it settled";
    }

    // A private server of `kind`, the sink's recording beside another stream, and the
    // application signed in playing band 5 at the slider's top, heard over a whole loop. The
    // caller returns when IsSkipped().
    void startTone(testsupport::PrivatePulseServer::Kind kind) {
        ASSERT_NO_FATAL_FAILURE(startForSoundServer(kind));
        if (IsSkipped()) return;
        server_.emplace(kind);
        ASSERT_EQ(server_->start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_->address());
        sink_.emplace(*server_);
        // The other stream plays as long as every run of the rows takes (well under two minutes).
        ASSERT_EQ(testsupport::recordBesideAnotherStream(*sink_, *server_, 120 * stallRunsAsked()),
                  "");
        QProcessEnvironment extra;
        extra.insert("PULSE_SERVER", QString::fromStdString(server_->address()));
        extra.insert("ORVANE_AUDIO_OUTPUT", "pulse");
        ASSERT_NO_FATAL_FAILURE(startAndSignInByTyping(extra));
        QElapsedTimer redraw;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main_, &geometry));
        ASSERT_NO_FATAL_FAILURE(playBand5AtTheTop(main_));
        ASSERT_NO_FATAL_FAILURE(hearAWholeLoop(sink_->recording, tone_));
    }

    // The server stalled with ten level changes in it, then the application stopped.
    void runDry(testsupport::PrivatePulseServer::Kind kind) {
        ASSERT_NO_FATAL_FAILURE(startTone(kind));
        if (IsSkipped()) return;
        testsupport::PrivatePulseServer& server = *server_;
        testsupport::BesideAnotherStream& sink = *sink_;
        testsupport::Recording& heard = sink.recording;
        const Window main = main_;
        const HeardTone& tone = tone_;
        Unstalled unstalled;
        ASSERT_NO_FATAL_FAILURE(changeUnstalled(sink, main, tone, unstalled));
        std::cout << "ten level changes unstalled: largest third difference "
                  << unstalled.largestStep << ", ending "
                  << testsupport::dBAgainst(unstalled.lowered, tone.typical)
                  << " dB against the top\n";

        for (const ServerStall& row : kServerStalls) {
            for (int run = 1; run <= stallRuns(row.key); ++run) {
                SCOPED_TRACE(std::string(row.key) + ", run " + std::to_string(run));
                const size_t atPause = heard.update();
                const auto paused = std::chrono::steady_clock::now();
                {
                    server.pause();
                    testsupport::PrivatePulseServer::WakeOnExit wake{server};
                    std::this_thread::sleep_until(paused + std::chrono::milliseconds(50));
                    lowerInSteps(main, row.changes, row.every);
                    std::this_thread::sleep_until(paused + row.stall);
                }
                size_t woke = 0;
                ASSERT_NO_FATAL_FAILURE(
                    serverWoke(heard, atPause, std::chrono::steady_clock::now() - paused, woke));
                ASSERT_NO_FATAL_FAILURE(expectFallAndRise(
                    sink, atPause, woke, tone, unstalled.lowered, unstalled, runKey(row.key, run)));
                raiseBack(main);
                ASSERT_NO_FATAL_FAILURE(recordUntil(heard, heard.update() + kSettle));
            }
        }
        for (const ApplicationStop& row : kApplicationStops) {
            for (int run = 1; run <= stallRuns(row.key); ++run) {
                SCOPED_TRACE(std::string(row.key) + ", run " + std::to_string(run));
                const size_t atStop = heard.update();
                const auto stopped = std::chrono::steady_clock::now();
                {
                    const StoppedProcess stop(static_cast<pid_t>(app.processId()));
                    std::this_thread::sleep_until(stopped + row.stop);
                }
                const size_t woke =
                    atStop + testsupport::framesIn(std::chrono::steady_clock::now() - stopped);
                if (row.lowerAfter) lowerThroughTenLevels(main);
                ASSERT_NO_FATAL_FAILURE(expectFallAndRise(
                    sink, atStop, woke, tone, row.lowerAfter ? unstalled.lowered : tone.typical,
                    unstalled, runKey(row.key, run)));
                if (row.lowerAfter) {
                    raiseBack(main);
                    ASSERT_NO_FATAL_FAILURE(recordUntil(heard, heard.update() + kSettle));
                }
            }
        }
    }

    // Band changes by hovering inside one stall of the server, each row of kSweeps in turn.
    void sweep(testsupport::PrivatePulseServer::Kind kind) {
        ASSERT_NO_FATAL_FAILURE(startTone(kind));
        if (IsSkipped()) return;
        testsupport::PrivatePulseServer& server = *server_;
        testsupport::BesideAnotherStream& sink = *sink_;
        testsupport::Recording& heard = sink.recording;
        const Window main = main_;
        const HeardTone& tone = tone_;
        // Unstalled, the pointer on band 1 plays it at its own level (the one it was left at, far
        // under band 5's), and back on band 5 plays that at the slider's top: the largest step of
        // either change, or of the tone's own loop, bounds a stalled sweep's.
        Unstalled unstalled;
        {
            const std::vector<float> samples = testsupport::heardSamples(heard);
            const std::vector<bool> gaps = testsupport::sinkGapsAndJumps(heard, samples);
            unstalled.largestStep =
                testsupport::stepsIn(samples, gaps, tone.from, tone.from + kLoop, 1e9, kRate, 0)
                    .largest;
        }
        const auto hoverUnstalled = [&](QPoint band) {
            const size_t from = heard.update();
            movePointerTo(display, main, band);
            const size_t to = heard.update() + kSettle;
            recordUntil(heard, to);
            const std::vector<float> samples = testsupport::heardSamples(heard);
            const std::vector<bool> gaps = testsupport::sinkGapsAndJumps(heard, samples);
            unstalled.largestStep =
                std::max(unstalled.largestStep,
                         testsupport::stepsIn(samples, gaps, from, to, 1e9, kRate, 0).largest);
            return testsupport::dBAgainst(medianLevel(heard, to - kRate / 2, to), tone.typical);
        };
        const double band1Db = hoverUnstalled(kBand1);
        const double band5Db = hoverUnstalled(kBand5);
        std::cout << "hovered unstalled: band 1 " << band1Db << " dB, band 5 " << band5Db
                  << " dB against band 5 before; largest third difference " << unstalled.largestStep
                  << "\n";
        EXPECT_LE(band1Db, -10.0) << "the pointer on band 1 did not play band 1";
        ASSERT_NEAR(band5Db, 0.0, 1.5) << "the pointer back on band 5 did not play it";
        for (const Sweep& row : kSweeps) {
            for (int run = 1; run <= stallRuns(row.key); ++run) {
                SCOPED_TRACE(std::string(row.key) + ", run " + std::to_string(run));
                const size_t atPause = heard.update();
                const auto paused = std::chrono::steady_clock::now();
                {
                    server.pause();
                    testsupport::PrivatePulseServer::WakeOnExit wake{server};
                    // Band 1, band 5, ...: the last (an even count) back on band 5.
                    for (int i = 1; i <= row.changes; ++i) {
                        std::this_thread::sleep_until(paused + i * row.apart);
                        movePointerTo(display, main, i % 2 == 1 ? kBand1 : kBand5);
                    }
                    std::this_thread::sleep_until(paused + row.stall);
                }
                const auto stalled = std::chrono::steady_clock::now() - paused;
                size_t woke = 0;
                ASSERT_NO_FATAL_FAILURE(serverWoke(heard, atPause, stalled, woke));
                ASSERT_NO_FATAL_FAILURE(recordUntil(heard, woke + 2 * kRate));
                // Each 100 ms from 200 ms after the wake to 2 s after it (past what the server held
                // of the band from before the stall, which PipeWire plays on after it) at band 5's
                // level: its median 5 ms within 3 dB of the level before. Not sooner: after a
                // stall PulseAudio's rise waits for two reports 20 ms or more apart to show it has
                // caught up (seen: at its level 53 to 176 ms after the wake).
                double worstDb = 0;
                size_t worstAt = woke + kRate / 5;
                std::ostringstream blocks;
                for (size_t b = woke + kRate / 5; b + kRate / 10 <= woke + 2 * kRate;
                     b += kRate / 10) {
                    const double db =
                        testsupport::dBAgainst(medianLevel(heard, b, b + kRate / 10), tone.typical);
                    blocks << " " << std::lround(db);
                    if (std::abs(db) > std::abs(worstDb)) {
                        worstDb = db;
                        worstAt = b;
                    }
                }
                // When it was first heard within 3 dB of its level, for the figures.
                std::optional<size_t> atLevel;
                for (size_t w = woke; !atLevel && w + kWindow <= woke + kRate; w += kWindow / 8) {
                    if (testsupport::dBAgainst(leftLevel(heard, w), tone.typical) >= -3)
                        atLevel = w;
                }
                std::cout << runKey(row.key, run) << ": " << row.changes
                          << " band changes by hovering in a stall of "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()
                          << " ms: band 5 first within 3 dB of its level "
                          << (atLevel ? std::to_string((*atLevel - woke) * 1000 / kRate) + " ms"
                                      : std::string("never"))
                          << " after the wake; of each 100 ms from 200 ms to 2 s after it, the "
                             "farthest from its level "
                          << worstDb << " dB, " << (worstAt - woke) * 1000 / kRate
                          << " ms after the wake; each 100 ms (dB):" << blocks.str() << "\n";
                RecordProperty(runKey(row.key, run) + "_worst_db_x10",
                               static_cast<int>(std::lround(10 * worstDb)));
                EXPECT_NEAR(worstDb, 0.0, 3.0)
                    << "the band under the pointer does not play at its level after the wake";
                // And each gap of the tone's own falls into it and rises out of it, band 5 asked
                // last at the slider's top.
                ASSERT_NO_FATAL_FAILURE(expectFallAndRise(sink, atPause, woke, tone, tone.typical,
                                                          unstalled, runKey(row.key, run)));
            }
        }
    }

    // Declared in the order they start, so that the recording and the other stream end before
    // their server.
    std::optional<testsupport::PrivatePulseServer> server_;
    std::optional<testsupport::ScopedEnv> serverEnv_;
    std::optional<testsupport::BesideAnotherStream> sink_;
    Window main_ = 0;
    HeardTone tone_;
};

TEST_F(ToneThroughAStallTest, AnOutputRunDryFallsSilentAndComesBackRisingOnPulseAudio) {
    runDry(testsupport::PrivatePulseServer::Kind::PulseAudio);
}

TEST_F(ToneThroughAStallTest, AnOutputRunDryFallsSilentAndComesBackRisingOnPipeWire) {
    runDry(testsupport::PrivatePulseServer::Kind::PipeWire);
}

TEST_F(ToneThroughAStallTest, ASweepInAStallEndsOnTheBandUnderThePointerOnPulseAudio) {
    sweep(testsupport::PrivatePulseServer::Kind::PulseAudio);
}

TEST_F(ToneThroughAStallTest, ASweepInAStallEndsOnTheBandUnderThePointerOnPipeWire) {
    sweep(testsupport::PrivatePulseServer::Kind::PipeWire);
}

// A second Ctrl-C while the quit waits ends the application at once, by that signal, however long
// what the quit waits for takes: here a check of the sound server under way (its timeout twice the
// tones' fall bound of 3 s), on SDL's output for want of a server that hangs. The first Ctrl-C
// quits, and the quit's close of the tone output waits for that check; the second ends the
// process within the fall's bound.
TEST_F(EndToEndTest, ASecondCtrlCEndsAtOnceWhileTheQuitWaitsForACheckOfTheSoundServer) {
    constexpr int kFallBoundMs = 3000;
    constexpr int kCheckTimeoutMs = 2 * kFallBoundMs;
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    const std::string socket = dir.filePath("hanging-native").toStdString();
    testsupport::HangingServer server(socket);
    ASSERT_TRUE(server.listening());
    QProcessEnvironment extra;
    extra.insert("PULSE_SERVER", QString::fromStdString("unix:" + socket));
    extra.insert("ORVANE_SOUND_SERVER_TIMEOUT_MS", QString::number(kCheckTimeoutMs));
    extra.insert("ORVANE_AUDIO_OUTPUT", "auto");
    extra.insert("SDL_AUDIODRIVER", "disk");
    extra.insert("SDL_DISKAUDIOFILE", dir.filePath("sdl.raw"));
    startApp(extra);
    ASSERT_TRUE(waitForOutput(app, output, "Audio output: SDL", 4 * kCheckTimeoutMs))
        << output.toStdString();
    // The server asked again a second later, on a thread of the output's own: the check.
    const size_t asked = server.taken();
    QElapsedTimer waited;
    waited.start();
    while (server.taken() == asked && waited.elapsed() < 10000) {
        app.waitForReadyRead(20);
        output += app.readAll();
    }
    ASSERT_GT(server.taken(), asked) << "the server was not checked again\n"
                                     << output.toStdString();
    const auto pid = static_cast<pid_t>(app.processId());
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(waitForOutput(app, output, "SIGINT received; quitting", 5000))
        << output.toStdString();
    QElapsedTimer ending;
    ending.start();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const bool ended = app.waitForFinished(4 * kCheckTimeoutMs);
    const qint64 took = ending.elapsed();
    output += app.readAll();
    ASSERT_TRUE(ended) << "still running " << took << " ms after the second Ctrl-C\n"
                       << output.toStdString();
    std::printf(
        "[ figure ] the second Ctrl-C with a check of the server under way: ended after "
        "%lld ms\n",
        static_cast<long long>(took));
    RecordProperty("second_ctrl_c_end_ms", static_cast<int>(took));
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit) << "ended by SIGINT, not by an exit";
    EXPECT_TRUE(output.contains("SIGINT received while quitting; ending now"))
        << output.toStdString();
    EXPECT_LE(took, kFallBoundMs) << "the second Ctrl-C waited for the check of the server\n"
                                  << output.toStdString();
}

// The windows that ask for the person (sheets, notices, alerts: the windows transient for
// another) mapped on the screen now, bottom to top.
std::vector<Window> shownSheets(Display* display) {
    std::vector<Window> shown;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return shown;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        Window owner = 0;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable &&
            XGetTransientForHint(display, children[i], &owner)) {
            shown.push_back(children[i]);
        }
    }
    if (children != nullptr) XFree(children);
    return shown;
}

// On a desktop whose session bus has no Secret Service, a person types the demo account in.
// Two notices follow the sign-in: the volume notice and the one saying the sign-in will not be
// remembered. They come one at a time, each with the keyboard, so that Return closes the first
// and the next Return the second; each is captured alone on the screen.
TEST_F(EndToEndTest, WithoutAKeyringTheSignInNoticesComeOneAtATimeEachWithTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    const QString busDir = dir.filePath("bus");
    ASSERT_TRUE(QDir().mkpath(busDir));
    // A bus with nothing on it to activate: no keyring answers.
    testsupport::PrivateSessionBus bus(busDir.toStdString());
    ASSERT_FALSE(bus.address().isEmpty()) << "the private session bus did not start";
    QProcessEnvironment appEnv;
    appEnv.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus.address()));
    startApp(appEnv);

    ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 15000))
        << output.toStdString();
    ASSERT_TRUE(typeIntoSheet(display, std::string(kDemoEmail) + "\t" + kDemoPassword + "\r"))
        << "no sign-in sheet has the keyboard";
    ASSERT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 25000))
        << output.toStdString();

    // Each notice in turn: it alone is on the screen, it has the keyboard, and a Return pressed
    // on the keyboard closes it.
    const struct {
        const char* capture;
        QByteArray closed;  // what the application writes once the notice has closed
    } notices[] = {
        {"sign-in-notice-1-volume.png", "main screen on"},
        {"sign-in-notice-2-not-remembered.png", "CredentialsNotKeptNotice closed"},
    };
    for (const auto& notice : notices) {
        SCOPED_TRACE(notice.capture);
        ASSERT_TRUE(waitForSheetFocus(display)) << "no notice has the keyboard";
        XWindowAttributes geometry{};
        const Window focused = focusedWindow(display, geometry);
        ASSERT_NE(focused, 0u);
        EXPECT_GT(captureSettledScreen(display, focused, screenshotPath(notice.capture)), 8u);
        const std::vector<Window> shown = shownSheets(display);
        EXPECT_EQ(shown.size(), 1u) << "notices on the screen at once; see "
                                    << screenshotPath(notice.capture).toStdString();
        EXPECT_EQ(shown.empty() ? Window(0) : shown.back(), focused)
            << "the keyboard is not on the notice on top";
        // Every notice has the one title, the keyring's as much as the volume notice.
        EXPECT_EQ(findWindowNamed(display, DefaultRootWindow(display), "Notification"), focused);
        // A key pressed as the window maps can be lost: Return again while the notice still
        // has the keyboard (bounded), never once another window has it.
        bool closed = false;
        for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
            XWindowAttributes now{};
            if (focusedWindow(display, now) != focused) break;
            ASSERT_TRUE(typeIntoSheet(display, "\r"));
            closed = waitForOutput(app, output, notice.closed, 2000);
        }
        ASSERT_TRUE(closed) << "Return did not close the notice: " << output.toStdString();
    }
    EXPECT_TRUE(waitForSheetFocus(display, false)) << "a notice is left with the keyboard";
    EXPECT_TRUE(shownSheets(display).empty());
    EXPECT_EQ(app.state(), QProcess::Running);
}

// Credentials a previous sign-in left in the keychain sign in behind the introduction; the
// sheet never shows.
TEST_F(EndToEndTest, StoredCredentialsSignInByThemselves) {
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    storeDemoCredentials();
    if (HasFatalFailure()) return;
    startApp();

    ASSERT_TRUE(waitForOutput(app, output, "presenting IntroductionDialog", 15000))
        << output.toStdString();
    ASSERT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 25000))
        << output.toStdString();
    EXPECT_FALSE(output.contains("presenting LoginViewController")) << output.toStdString();
    EXPECT_TRUE(waitForOutput(service, serviceLog, "POST /ovapp/signin 200", 2000))
        << serviceLog.toStdString();
}

// An account whose stored first name is 10,000 characters long (made in the service's database,
// since registration refuses such a name) signs in by itself: the main window opens at its own
// size, whole on the screen, and the side bar's last icon, at the window's right edge, still
// opens the sign-out alert.
TEST_F(EndToEndTest, ALongNameLeavesTheMainWindowAtItsSizeWithEveryControlOnScreen) {
    // Tall enough for the whole window with its history row.
    ASSERT_NO_FATAL_FAILURE(startXServer("1280x1100x24"));
    startService();
    constexpr char kLongNameEmail[] = "long.name@orvane.example";
    {
        service::ServiceStore store(dir.filePath("service.sqlite").toStdString());
        ASSERT_TRUE(store.createAccount(
            {kLongNameEmail, std::string(10000, 'W'), "Lovelace", "MIRETH", "BR"}, kDemoPassword));
    }
    storeDemoCredentials(kLongNameEmail);
    if (HasFatalFailure()) return;
    startApp();
    QElapsedTimer redraw;
    Window main = 0;
    XWindowAttributes mainGeometry{};
    reachMainScreen(redraw, &main, &mainGeometry);
    if (HasFatalFailure()) return;
    XWindowAttributes screen{};
    ASSERT_NE(XGetWindowAttributes(display, DefaultRootWindow(display), &screen), 0);
    int originX = 0;
    int originY = 0;
    Window child = 0;
    XTranslateCoordinates(display, main, DefaultRootWindow(display), 0, 0, &originX, &originY,
                          &child);
    const QString path = screenshotPath("main-screen-long-name.png");
    EXPECT_GT(captureScreen(display, path, redraw), 8u) << "the screenshot looks blank";
    EXPECT_LE(originX + mainGeometry.width, screen.width)
        << "the window is " << mainGeometry.width << " pixels wide, past the screen's edge";
    EXPECT_LE(originY + mainGeometry.height, screen.height);

    output.clear();
    clickIn(display, main, mainGeometry.width - 25, kTopBarMiddle);
    const Window alert = awaitWindowNamed(display, "Sign out");
    EXPECT_NE(alert, 0u) << "the side bar's sign-out icon did not answer a click";
    EXPECT_EQ(app.state(), QProcess::Running);
}

// The screen as it is now, and where the window's origin lies on it.
QImage grabScreen(Display* display) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, root, &attributes) == 0) return {};
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    QImage shot(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            shot.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y) | 0xff000000UL));
        }
    }
    XDestroyImage(image);
    return shot;
}

// The middle of the first run of at least `run` pixels of exactly colour on a row of the part
// of the window that is on screen, rows taken from top to bottom (or bottom to top), within
// rows [top, bottom) of the window; in window coordinates.
std::optional<QPoint> findRun(Display* display, Window window, QRgb colour, int run, int top,
                              int bottom, bool fromBottom) {
    const QImage screen = grabScreen(display);
    XWindowAttributes geometry{};
    if (screen.isNull() || XGetWindowAttributes(display, window, &geometry) == 0) return {};
    int originX = 0;
    int originY = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &originX, &originY,
                          &child);
    const int last = std::min(bottom, screen.height() - originY);
    for (int i = 0; i < last - top; ++i) {
        const int y = fromBottom ? last - 1 - i : top + i;
        int length = 0;
        for (int x = 0; x < geometry.width && originX + x < screen.width(); ++x) {
            length =
                (screen.pixel(originX + x, originY + y) | 0xff000000U) == (colour | 0xff000000U)
                    ? length + 1
                    : 0;
            if (length == run) return QPoint(x - run / 2, y);
        }
    }
    return {};
}

// The video links of the how-to-use block and of the banner strip, on a machine whose GStreamer
// has its plugins and on one where it has none (its plugin path and registry in an empty
// folder): each click presents the video window, which hands the link to the browser (here a
// stand-in that writes down the address it was given) and closes, and the application goes on.
class VideoLinkEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {
protected:
    // xdg-open's browser: a script that appends its argument to a file and ends well.
    QString browserStandIn() {
        const QString script = dir.filePath("browser");
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + browserLog().toUtf8() + "'\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                            QFileDevice::ExeOwner);
        return script;
    }
    QString browserLog() const { return dir.filePath("browser-addresses"); }

    // The addresses the browser got so far, waiting (bounded) until there are `count`: the
    // opener starts the browser on its own, so it may finish after the window has closed.
    QStringList browserAddresses(int count) const {
        QElapsedTimer timer;
        timer.start();
        QStringList addresses;
        do {
            QFile log(browserLog());
            if (log.open(QIODevice::ReadOnly)) {
                addresses = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
            }
            if (addresses.size() >= count) break;
            QThread::msleep(20);
        } while (timer.elapsed() < 15000);
        return addresses;
    }
};

TEST_P(VideoLinkEndToEndTest, VideoLinksOpenTheVideoWindowAndTheApplicationGoesOn) {
    const bool pluginsHidden = GetParam();
    // The whole window, the how-to-use block at its foot included.
    ASSERT_NO_FATAL_FAILURE(startXServer("1280x1100x24"));
    QProcessEnvironment serviceEnv;
    serviceEnv.insert("ORVANE_SERVICE_USAGE_URL", "https://www.youtube.com/watch?v=Orv4neHow01");
    startService(serviceEnv);
    storeDemoCredentials();
    QProcessEnvironment appEnv;
    const QString browser = browserStandIn();
    ASSERT_FALSE(browser.isEmpty());
    appEnv.insert("BROWSER", browser);
    if (pluginsHidden) {
        const QString empty = dir.filePath("no-gstreamer-plugins");
        ASSERT_TRUE(QDir().mkpath(empty));
        appEnv.insert("GST_PLUGIN_SYSTEM_PATH", empty);
        appEnv.insert("GST_PLUGIN_PATH", empty);
        appEnv.insert("GST_REGISTRY", empty + "/registry.bin");
    }
    startApp(appEnv);
    ASSERT_TRUE(waitForOutput(app, output, "presenting VolumeAdjustController", 30000))
        << output.toStdString();
    ASSERT_TRUE(pressReturnOn(display, "Notification", app, output, "main screen on"))
        << output.toStdString();
    const Window main = findWindowNamed(display, DefaultRootWindow(display), "Orvane");
    ASSERT_NE(main, 0u);

    // The how-to-use block: the black box in the window's lower part.
    XWindowAttributes geometry{};
    ASSERT_NE(XGetWindowAttributes(display, main, &geometry), 0);
    const std::optional<QPoint> usage =
        findRun(display, main, qRgb(0, 0, 0), 40, geometry.height / 2, geometry.height, true);
    ASSERT_TRUE(usage.has_value()) << "no how-to-use block on screen";
    output.clear();
    clickIn(display, main, usage->x(), usage->y());
    ASSERT_TRUE(waitForOutput(app, output, "presenting YoutubePlayerWindow", 30000))
        << output.toStdString();
    ASSERT_TRUE(waitForOutput(app, output, "YoutubePlayerWindow closed", 60000))
        << output.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running) << output.toStdString();
    EXPECT_EQ(output.contains("GStreamer has no"), pluginsHidden) << output.toStdString();
    EXPECT_EQ(browserAddresses(1), QStringList{"https://www.youtube.com/watch?v=Orv4neHow01"})
        << output.toStdString();

    // The video banner: its picture's blue, in the top bar. The pointer on the strip holds the
    // rotation, so the banner under it is the one the click opens.
    const QRgb videoBanner = qRgb(32, 84, 120);
    output.clear();
    QElapsedTimer turning;
    turning.start();
    bool clicked = false;
    while (!clicked && turning.elapsed() < 20000) {
        const std::optional<QPoint> banner = findRun(display, main, videoBanner, 6, 0, 80, false);
        if (!banner) {
            movePointerTo(display, main, QPoint(geometry.width / 2, geometry.height / 2));
            QThread::msleep(100);
            continue;
        }
        movePointerTo(display, main, *banner);
        QThread::msleep(50);
        if (findRun(display, main, videoBanner, 6, banner->y(), banner->y() + 1, false)) {
            clickIn(display, main, banner->x(), banner->y());
            clicked = true;
        }
    }
    ASSERT_TRUE(clicked) << "the video banner never showed";
    ASSERT_TRUE(waitForOutput(app, output, "presenting YoutubePlayerWindow", 30000))
        << output.toStdString();
    ASSERT_TRUE(waitForOutput(app, output, "YoutubePlayerWindow closed", 60000))
        << output.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running) << output.toStdString();
    EXPECT_EQ(browserAddresses(2), (QStringList{"https://www.youtube.com/watch?v=Orv4neHow01",
                                                "https://www.youtube.com/watch?v=Orv4neDem01"}))
        << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(GStreamer, VideoLinkEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "WithoutPlugins" : "WithPlugins";
                         });

// The screens a signed-in user with a history meets, captured for a person to look at: the
// history row, the weekly graphs (closed with their Close button), the change-password sheet
// (left with Cancel) and the sign-out alert. The service holds ten days of levels; the screen is
// tall enough for the whole window.
TEST_F(EndToEndTest, HistoryWeeklyGraphsChangePasswordAndAlertAsShown) {
    ASSERT_NO_FATAL_FAILURE(startXServer("1280x1100x24"));
    startService();
    {
        service::ServiceStore store(dir.filePath("service.sqlite").toStdString());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int day = 10; day >= 1; --day) {
            service::Levels levels{};
            for (size_t band = 0; band < 9; ++band) {
                levels[band] = static_cast<int>(20 + 4 * band + 3 * (day % 4));
                levels[band + 9] = static_cast<int>(50 - 3 * band + 2 * (day % 3));
            }
            const std::string date = now.addDays(-day)
                                         .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))
                                         .toStdString();
            ASSERT_TRUE(store.appendLevels(kDemoEmail, date, levels));
        }
    }
    storeDemoCredentials();
    if (HasFatalFailure()) return;
    startApp();
    QElapsedTimer redraw;
    Window main = 0;
    XWindowAttributes mainGeometry{};
    reachMainScreen(redraw, &main, &mainGeometry);
    if (HasFatalFailure()) return;

    // The history row: the window's lowest 250 pixels.
    const QString whole = screenshotPath("main-screen-with-history.png");
    EXPECT_GT(captureScreen(display, whole, redraw), 8u) << "the screenshot looks blank";
    const QRect historyRow(0, mainGeometry.height - 250, mainGeometry.width, 250);
    EXPECT_TRUE(
        saveWindowPart(display, main, historyRow, whole, screenshotPath("history-row.png")));

    // The weekly graphs open from the history page's bars and close with their own button.
    output.clear();
    clickIn(display, main, 300, mainGeometry.height - 120);
    ASSERT_TRUE(waitForOutput(app, output, "presenting LineGraphDialog", 5000))
        << output.toStdString();
    XWindowAttributes dialogGeometry{};
    Window dialog = 0;
    QElapsedTimer shown;
    shown.start();
    while ((dialog = focusedWindow(display, dialogGeometry)) == main && shown.elapsed() < 5000)
        QThread::msleep(20);
    ASSERT_NE(dialog, 0u);
    ASSERT_NE(dialog, main) << "the weekly graphs never got the keyboard";
    EXPECT_GT(captureSettledScreen(display, dialog, screenshotPath("weekly-graph-dialog.png")), 8u);
    // Close sits at the dialog's bottom right.
    clickIn(display, dialog, dialogGeometry.width - 50, dialogGeometry.height - 24);
    EXPECT_TRUE(waitForOutput(app, output, "LineGraphDialog closed", 5000))
        << "the Close button did not close the weekly graphs: " << output.toStdString();

    // The change-password sheet, from the side bar's middle icon; Cancel (Tab past the three
    // fields, then Space) leaves it.
    output.clear();
    clickIn(display, main, mainGeometry.width - 67, kTopBarMiddle);
    ASSERT_TRUE(waitForOutput(app, output, "presenting ChangePasswordViewController", 5000))
        << output.toStdString();
    ASSERT_TRUE(waitForSheetFocus(display));
    XWindowAttributes sheetGeometry{};
    const Window sheet = focusedWindow(display, sheetGeometry);
    EXPECT_GT(captureSettledScreen(display, sheet, screenshotPath("change-password-sheet.png")),
              8u);
    ASSERT_TRUE(typeIntoSheet(display, "\t\t\t "));
    ASSERT_TRUE(waitForSheetFocus(display, false)) << "Cancel left the sheet up";

    // The sign-out alert, from the last icon; OK signs out.
    output.clear();
    clickIn(display, main, mainGeometry.width - 25, kTopBarMiddle);
    const Window alert = awaitWindowNamed(display, "Sign out");
    ASSERT_NE(alert, 0u) << "no sign-out alert";
    EXPECT_GT(captureSettledScreen(display, alert, screenshotPath("sign-out-alert.png")), 8u);
    ASSERT_TRUE(pressReturnOn(display, "Sign out", app, output, "presenting LoginViewController"))
        << output.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
}

// The topmost window on screen that is transient for another (a sheet or dialog), other than
// except; 0 when there is none.
Window topmostSheetOrNone(Display* display, Window except) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return 0;
    // Bottom to top: the last match is the topmost.
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        Window owner = 0;
        if (children[i] != except && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable &&
            XGetTransientForHint(display, children[i], &owner)) {
            found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

int ignoreXError(Display*, XErrorEvent*) {
    return 0;
}

// The same, skipping a window the application destroys while the list is read (the
// introduction going) rather than ending the test with Xlib's error.
Window topmostSheet(Display* display, Window except) {
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignoreXError);
    const Window found = topmostSheetOrNone(display, except);
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

// The main screen changes a little by itself (the clock, the banners); a ghost covers much of
// the area a sheet left.
constexpr double kGhostShare = 0.02;

// The share of the pixels of area that differ clearly between two captures.
double differingShare(const QImage& a, const QImage& b, const QRect& area) {
    const QRect inside = area & a.rect() & b.rect();
    if (inside.isEmpty()) return 1.0;
    long differing = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            const int delta =
                std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                          std::abs(p.blue() - q.blue())});
            if (delta > 48) ++differing;
        }
    }
    return static_cast<double>(differing) / (static_cast<double>(inside.width()) * inside.height());
}

// The Facebook dialog holds a web view, which the window system composes unlike the rest of the
// application. Opened from the sign-in sheet and cancelled, it must leave the main window painting
// as before: once a sheet over the main screen has closed, the area it covered shows what it
// shows in a run that never opened the dialog. Each run signs in by typing, opens the
// change-password sheet and leaves it with Cancel, then captures the area.
class FacebookDialogEndToEndTest : public EndToEndTest {
protected:
    // The colours the sign-in sheet's Facebook block and every sheet's buttons are drawn in.
    static constexpr QRgb kFacebookBlue = qRgb(46, 68, 134);
    static constexpr QRgb kButtonGrey = qRgb(63, 63, 63);

    // One run of the application, from a first start to the main screen with the
    // change-password sheet opened and closed; answers the screen as the sheet left it and
    // the sheet's area on it. Without a reference, the capture is taken once the sheet has gone
    // from the area; with one, once the area matches the reference's (each within a deadline,
    // then as it is).
    void signInThroughASheet(bool facebookFirst, const QString& capture, const QImage* reference,
                             QImage& shot, QRect& sheetArea) {
        ASSERT_NO_FATAL_FAILURE(clearKeychain());
        output.clear();
        QProcessEnvironment appEnv;
        // The dialog's page comes from the loopback service (which has none: an error page is
        // enough for the view). The engine's sandbox cannot start as root and there is no GPU:
        // the flags are this run's alone, never the application's.
        appEnv.insert("ORVANE_FACEBOOK_WEB_URL", baseUrl);
        appEnv.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
        startApp(appEnv);
        ASSERT_TRUE(waitForOutput(app, output, "presenting LoginViewController", 15000))
            << output.toStdString();
        ASSERT_TRUE(waitForSheetFocus(display)) << "no sign-in sheet has the keyboard";
        XWindowAttributes loginGeometry{};
        const Window login = focusedWindow(display, loginGeometry);
        ASSERT_NE(login, 0u);
        std::string typed = std::string(kDemoEmail) + "\t" + kDemoPassword + "\r";
        if (facebookFirst) {
            std::optional<QPoint> facebook;
            QElapsedTimer drawn;
            drawn.start();
            while (!(facebook = findRun(display, login, kFacebookBlue, 20, 0, loginGeometry.height,
                                        false)) &&
                   drawn.elapsed() < 5000) {
                QThread::msleep(50);
            }
            ASSERT_TRUE(facebook.has_value()) << "no Facebook block on the sign-in sheet";
            clickIn(display, login, facebook->x(), facebook->y());
            ASSERT_TRUE(waitForOutput(app, output, "presenting FacebookViewController", 10000))
                << output.toStdString();
            XWindowAttributes dialogGeometry{};
            Window dialog = 0;
            QElapsedTimer shown;
            shown.start();
            while ((dialog = topmostSheet(display, login)) == 0 && shown.elapsed() < 10000) {
                QThread::msleep(20);
            }
            ASSERT_NE(dialog, 0u) << "the Facebook dialog never showed";
            ASSERT_NE(XGetWindowAttributes(display, dialog, &dialogGeometry), 0);
            // Cancel sits at the dialog's bottom right. Until the dialog has drawn itself, its
            // area still shows what was beneath (the sign-in sheet's buttons among it): look
            // there only, and click again while the sheet does not come back (bounded).
            const QRect cancelArea(dialogGeometry.width / 2, dialogGeometry.height - 60,
                                   dialogGeometry.width / 2, 60);
            QElapsedTimer cancelling;
            cancelling.start();
            bool cancelled = false;
            while (!cancelled && cancelling.elapsed() < 20000) {
                const std::optional<QPoint> cancel =
                    findRun(display, dialog, kButtonGrey, 20, cancelArea.top(),
                            dialogGeometry.height, true);
                if (!cancel || !cancelArea.contains(*cancel)) {
                    QThread::msleep(50);
                    continue;
                }
                captureScreen(display, screenshotPath("facebook-dialog.png"));
                clickIn(display, dialog, cancel->x(), cancel->y());
                cancelled =
                    waitForOutput(app, output, "presenting LoginViewController again", 2000);
            }
            ASSERT_TRUE(cancelled)
                << "Cancel did not end the Facebook dialog: " << output.toStdString();
            // The click left the keyboard on the Facebook block: on past the Google one, round
            // to the e-mail field.
            typed = "\t\t" + typed;
        }
        ASSERT_TRUE(typeIntoSheet(display, typed)) << "no sign-in sheet has the keyboard";
        QElapsedTimer redraw;
        Window main = 0;
        XWindowAttributes mainGeometry{};
        reachMainScreen(redraw, &main, &mainGeometry);
        if (HasFatalFailure()) return;

        clickIn(display, main, mainGeometry.width - 67, kTopBarMiddle);
        ASSERT_TRUE(waitForOutput(app, output, "presenting ChangePasswordViewController", 5000))
            << output.toStdString();
        ASSERT_TRUE(waitForSheetFocus(display));
        XWindowAttributes sheetGeometry{};
        const Window sheet = focusedWindow(display, sheetGeometry);
        ASSERT_NE(sheet, 0u);
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, sheet, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        sheetArea = QRect(x, y, sheetGeometry.width, sheetGeometry.height);
        // The sheet has drawn itself over the main screen before it goes.
        captureSettledScreen(display, sheet, capture);
        const QImage withSheet(capture);
        ASSERT_TRUE(typeIntoSheet(display, "\t\t\t ")) << "no sheet has the keyboard";
        ASSERT_TRUE(waitForSheetFocus(display, false)) << "Cancel left the sheet up";
        QElapsedTimer repaint;
        repaint.start();
        for (;;) {
            shot = grabScreen(display);
            ASSERT_FALSE(shot.isNull());
            const bool settled = reference != nullptr
                                     ? differingShare(*reference, shot, sheetArea) < kGhostShare
                                     : differingShare(withSheet, shot, sheetArea) > 0.5;
            if (settled || repaint.elapsed() > 5000) break;
            QThread::msleep(50);
        }
        EXPECT_TRUE(shot.save(capture, "PNG"));

        app.terminate();
        ASSERT_TRUE(app.waitForFinished(10000));
    }
};

TEST_F(FacebookDialogEndToEndTest, ClosedSheetsLeaveNoGhostAfterTheFacebookDialog) {
    ASSERT_NO_FATAL_FAILURE(startXServer());
    startService();
    QImage plain;
    QRect plainArea;
    ASSERT_NO_FATAL_FAILURE(signInThroughASheet(
        false, screenshotPath("main-screen-after-sheet.png"), nullptr, plain, plainArea));
    QImage afterDialog;
    QRect dialogArea;
    ASSERT_NO_FATAL_FAILURE(
        signInThroughASheet(true, screenshotPath("main-screen-after-facebook-dialog.png"), &plain,
                            afterDialog, dialogArea));
    ASSERT_EQ(dialogArea, plainArea) << "the sheet showed elsewhere";
    EXPECT_LT(differingShare(plain, afterDialog, plainArea), kGhostShare)
        << "the area the sheet covered differs from a run without the Facebook dialog; see "
        << screenshotPath("main-screen-after-facebook-dialog.png").toStdString();
}

}  // namespace

namespace {

// The application's playback stream on the private server, among any other application's: its
// number and its own volume in percent of the server's 100 % (its loudest channel), or nothing
// while there is none.
struct TonesStream {
    std::string index;
    long percent = -1;
};
std::optional<TonesStream> tonesStream() {
    const std::string text = testsupport::pactl("list sink-inputs");
    for (size_t at = text.find("Sink Input #"); at != std::string::npos;) {
        const size_t next = text.find("Sink Input #", at + 1);
        const std::string block = text.substr(at, next == std::string::npos ? next : next - at);
        at = next;
        if (block.find("application.name = \"Orvane\"") == std::string::npos) continue;
        TonesStream stream;
        stream.index = block.substr(12, block.find('\n') - 12);
        const size_t volume = block.find("\tVolume:");
        for (size_t percent = block.find('%', volume);
             volume != std::string::npos && percent < block.find('\n', volume);
             percent = block.find('%', percent + 1)) {
            size_t digits = percent;
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(block[digits - 1]))) {
                --digits;
            }
            if (digits < percent) {
                stream.percent = std::max(stream.percent, std::stol(block.substr(digits)));
            }
        }
        return stream;
    }
    return std::nullopt;
}

// A server of flat volumes (a setting some desktops ship) or not, from its start: the output's
// volume is then the loudest of its streams', and a stream's volume reads absolute.
void useFlatVolumes(const testsupport::PrivatePulseServer& server, bool flat) {
    std::filesystem::create_directories(server.dir().sub("home/.config/pulse"));
    std::ofstream(server.dir().sub("home/.config/pulse/daemon.conf"))
        << "flat-volumes = " << (flat ? "yes" : "no") << "\n";
}

// The person lowers the application's own volume under a tone in the left ear, as a desktop's
// per-application slider does (the stream's own volume); moves the pointer off the band, so
// that the tone stops; the output closes at rest; and the pointer back on the band plays the
// same tone again: at the person's own volume, not at full scale.
class PersonsOwnVolumeTest : public QuitMidToneTest {
protected:
    // The loudest 5 ms window of the left channel over a whole loop from `from`, once recorded.
    static std::optional<double> loudestLoop(testsupport::Recording& heard, size_t from) {
        if (!pollFor([&] { return heard.update() >= from + kLoop; }, 20000)) return std::nullopt;
        double loudest = 0;
        for (size_t w = from; w + kWindow <= from + kLoop; w += kWindow / 8) {
            loudest = std::max(loudest, leftLevel(heard, w));
        }
        return loudest;
    }

    // The application on `server`, signed in on its main screen (`main`), playing band 5 in
    // the left ear with the level slider dragged to its top, its stream on the server.
    void playBand5(const testsupport::PrivatePulseServer& server, Window& main) {
        QProcessEnvironment extra;
        extra.insert("PULSE_SERVER", QString::fromStdString(server.address()));
        extra.insert("ORVANE_AUDIO_OUTPUT", "pulse");
        ASSERT_NO_FATAL_FAILURE(startAndSignInByTyping(extra));
        QElapsedTimer redraw;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        clickIn(display, main, 576, 78);
        clickIn(display, main, kLeftEarX, kEarY);
        clickIn(display, main, kBand5X, kBand5Y);
        dragIn(display, main, kSliderHandleX, kSliderHandleY, kSliderHandleX, kSliderTopY);
        ASSERT_TRUE(pollFor([] { return tonesStream().has_value(); }, 30000))
            << "no tone stream\n"
            << output.toStdString();
    }

    // What the person and the desktop do around the application's own volume.
    struct OwnVolume {
        // The server's flat volumes on, with another application's stream holding the output
        // at 100 %.
        bool flatVolumes;
        long percent;  // the application's own volume the person sets under the tone
        // The person drags the output to 0 under the tone, and back to 100 % once it closed.
        bool outputToZeroAndBack;
    };

    // The tone played again after the person set the application's own volume and the output
    // closed at rest is heard as it was at that volume: within 1 dB (its figure recorded under
    // `key`).
    void ownVolumeKeptForTheNextTone(const OwnVolume& own, const char* key) {
        using Kind = testsupport::PrivatePulseServer::Kind;
        ASSERT_NO_FATAL_FAILURE(startForSoundServer(Kind::PulseAudio));
        if (IsSkipped()) return;
        testsupport::PrivatePulseServer server(Kind::PulseAudio);
        useFlatVolumes(server, own.flatVolumes);
        ASSERT_EQ(server.start(), "");
        const testsupport::ScopedEnv serverEnv("PULSE_SERVER", server.address());
        // The stream restore, as on a desktop: it remembers the person's volume for the
        // application.
        testsupport::pactl("load-module module-stream-restore");
        const std::string sink = testsupport::PrivatePulseServer::kSink;
        std::optional<testsupport::ChildProcess> another;
        if (own.flatVolumes) {
            testsupport::playSilentStream(another, server);
            ASSERT_TRUE(pollFor(
                [] {
                    return testsupport::pactl("list short sink-inputs").find("protocol-native") !=
                           std::string::npos;
                },
                10000))
                << "the other application's stream never came: "
                << testsupport::readAll(server.dir().sub("silent.log"));
        }
        const std::string path = server.dir().sub("heard.raw");
        testsupport::Recording heard(path);
        std::optional<testsupport::ChildProcess> parec;
        ASSERT_EQ(testsupport::recordMonitor(parec, server, path), "");

        Window main = 0;
        ASSERT_NO_FATAL_FAILURE(playBand5(server, main));
        // The volume notice set the output at 50 %: the person turns it up again, which the
        // other application's stream holds there.
        if (own.flatVolumes) testsupport::pactl("set-sink-volume " + sink + " 100%");

        const std::string percent = std::to_string(own.percent) + "%";
        testsupport::pactl("set-sink-input-volume " + tonesStream()->index + " " + percent);
        ASSERT_TRUE(pollFor(
            [&] {
                const auto stream = tonesStream();
                return stream && stream->percent == own.percent &&
                       (!own.flatVolumes || testsupport::sinkVolumePercent(sink) == 100);
            },
            5000))
            << testsupport::pactl("list sink-inputs");
        // From well after the change was heard: the level at the person's own volume.
        const auto atOwn = loudestLoop(heard, heard.update() + kRate);
        ASSERT_TRUE(atOwn) << "the tone stopped at " << percent;
        ASSERT_GT(*atOwn, 0) << "no tone heard at " << percent;

        if (own.outputToZeroAndBack) {
            // Every stream on a flat-volume output reads 0 with it: the server has applied it.
            testsupport::pactl("set-sink-volume " + sink + " 0%");
            ASSERT_TRUE(pollFor([] { return tonesStream() && tonesStream()->percent == 0; }, 5000))
                << testsupport::pactl("list sink-inputs");
        }
        // The right ear, which has no band chosen: the tone stops, and the output closes at rest.
        clickIn(display, main, kRightEarX, kEarY);
        ASSERT_TRUE(pollFor([] { return !tonesStream().has_value(); }, 20000))
            << "the output closes at rest\n"
            << testsupport::pactl("list sink-inputs");
        if (own.outputToZeroAndBack) {
            testsupport::pactl("set-sink-volume " + sink + " 100%");
            ASSERT_EQ(testsupport::sinkVolumePercent(sink), 100);
        }

        // The left ear again: its band 5 plays at the level it had.
        const size_t before = heard.update();
        clickIn(display, main, kLeftEarX, kEarY);
        size_t onset = 0;
        ASSERT_TRUE(pollFor(
            [&] {
                heard.update();
                if (const auto at = heard.onset(before)) onset = *at;
                return heard.onset(before).has_value();
            },
            30000))
            << "the tone is not heard again\n"
            << output.toStdString();
        const auto again = loudestLoop(heard, onset + kAfterStart);
        ASSERT_TRUE(again) << "the tone played again stopped";
        const double over = 20 * std::log10(*again / *atOwn);
        RecordProperty(key, static_cast<int>(std::lround(over * 10)));
        EXPECT_NEAR(over, 0, 1.0) << "the tone played again is " << over
                                  << " dB over its level at the person's " << percent << "\n"
                                  << output.toStdString();
        closeWindow(display, main);
        EXPECT_TRUE(app.waitForFinished(30000)) << output.toStdString();
    }

    // Where the ears are on the main window at its first size.
    static constexpr int kLeftEarX = 106;
    static constexpr int kRightEarX = 365;
    static constexpr int kEarY = 648;
};

TEST_F(PersonsOwnVolumeTest, TheApplicationsOwnVolumeIsKeptForTheNextToneOnPulseAudio) {
    ownVolumeKeptForTheNextTone({.flatVolumes = false, .percent = 30, .outputToZeroAndBack = false},
                                "played_again_db_x10");
}

// On a flat-volume server a stream's volume relative to an output at 0 is 0 over 0: no reading
// of the person's. The output dragged to 0 under the tone and raised back at rest leaves the
// application's own 40 % as it was, and the next tone is heard at it (not 23.5 dB over it, at a
// 100 % taken from that 0 over 0).
TEST_F(PersonsOwnVolumeTest, AFlatVolumeOutputDraggedToZeroLeavesTheApplicationsOwnVolume) {
    ownVolumeKeptForTheNextTone({.flatVolumes = true, .percent = 40, .outputToZeroAndBack = true},
                                "played_again_after_output_at_zero_db_x10");
}

// A server with flat volumes (a setting some desktops ship), the output at 50 %: a stream's
// volume given absolute there would raise the output to it under the tone. The application,
// run once with flat volumes off and once on, leaves the output at 50 % and the tone is heard
// as loud either way.
TEST_F(PersonsOwnVolumeTest, TheToneNeverRaisesTheOutputOfAFlatVolumeServer) {
    using Kind = testsupport::PrivatePulseServer::Kind;
    ASSERT_NO_FATAL_FAILURE(startForSoundServer(Kind::PulseAudio));
    if (IsSkipped()) return;
    double levels[2] = {0, 0};
    long loudestOutput[2] = {-1, -1};
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "flat volumes" : "flat volumes off");
        testsupport::PrivatePulseServer server(Kind::PulseAudio);
        useFlatVolumes(server, flat);
        ASSERT_EQ(server.start(), "");
        const testsupport::ScopedEnv serverEnv("PULSE_SERVER", server.address());
        testsupport::pactl(std::string("set-sink-volume ") +
                           testsupport::PrivatePulseServer::kSink + " 50%");
        const std::string path = server.dir().sub("heard.raw");
        testsupport::Recording heard(path);
        std::optional<testsupport::ChildProcess> parec;
        ASSERT_EQ(testsupport::recordMonitor(parec, server, path), "");
        Window main = 0;
        ASSERT_NO_FATAL_FAILURE(playBand5(server, main));
        long& loudest = loudestOutput[flat ? 1 : 0];
        const auto readOutput = [&] {
            loudest = std::max(
                loudest, testsupport::sinkVolumePercent(testsupport::PrivatePulseServer::kSink));
        };
        // A whole loop from well after the slider's drag was heard.
        size_t from = 0;
        ASSERT_TRUE(pollFor(
            [&] {
                readOutput();
                heard.update();
                if (const auto onset = heard.onset()) from = *onset + kRate + kAfterStart;
                return heard.onset() && heard.frames() >= from + kLoop;
            },
            30000))
            << "no tone heard\n"
            << output.toStdString();
        readOutput();
        const auto level = loudestLoop(heard, from);
        ASSERT_TRUE(level);
        levels[flat ? 1 : 0] = *level;
        closeWindow(display, main);
        ASSERT_TRUE(app.waitForFinished(30000)) << output.toStdString();
        output.clear();
    }
    EXPECT_EQ(loudestOutput[0], 50) << "the output with flat volumes off";
    EXPECT_EQ(loudestOutput[1], 50) << "the output with flat volumes stays at 50 %";
    ASSERT_GT(levels[0], 0);
    const double over = 20 * std::log10(levels[1] / levels[0]);
    RecordProperty("flat_over_plain_db_x10", static_cast<int>(std::lround(over * 10)));
    EXPECT_NEAR(over, 0, 1.0) << "the tone with flat volumes is " << over
                              << " dB over its level with them off";
}

// Another client (a desktop's volume keys, a mixer) raises the output just as the volume notice
// sets it: after the server has taken one of the notice's requests (its 50 %, or the unmute
// that follows it) and before the application reads the output back. The raise is that
// client's, not the person's: the output ends at no more than the 50 % set, and stays there, no
// later look of the application's taking the raise as heard. A stand-in on the path between the
// application and its private PulseAudio puts the raise exactly there: it holds what the
// application sends once the server has answered the request until the raise has landed.
class AnotherClientsRaiseTest : public EndToEndTest {
protected:
    // Which of the notice's requests the raise follows.
    struct Moment {
        const char* name;
        const char* key;  // what its figures are recorded under
        std::uint32_t command;
    };

    void raiseAsTheNoticeSets(const Moment& moment) {
        output.clear();
        testsupport::PrivatePulseServer server(testsupport::PrivatePulseServer::Kind::PulseAudio);
        ASSERT_EQ(server.start(), "");
        // The test's own pactl talks to the server directly, never through the stand-in.
        const testsupport::ScopedEnv serverEnv("PULSE_SERVER", server.address());
        const std::string sink = testsupport::PrivatePulseServer::kSink;
        testsupport::pactl("set-sink-volume " + sink + " 100%");
        testsupport::PulseProtocolProxy proxy(server.dir().sub("proxy"), server.socket());
        ASSERT_EQ(proxy.start(), "");
        proxy.holdAfterAnswerTo(moment.command);

        QProcessEnvironment extra;
        extra.insert("PULSE_SERVER", QString::fromStdString(proxy.address()));
        extra.insert("PULSE_CLIENTCONFIG",
                     QString::fromStdString(testsupport::PulseProtocolProxy::clientConfig(
                         server.dir().sub("client.conf"))));
        extra.insert("ORVANE_AUDIO_OUTPUT", "pulse");
        // The held read-back is answered well within the application's bound, however loaded
        // the machine is while the raise is made.
        extra.insert("ORVANE_SOUND_SERVER_TIMEOUT_MS", "10000");
        ASSERT_NO_FATAL_FAILURE(startAndSignInByTyping(extra));

        // The sign-in's volume notice sets the output; the server answers the request, and what
        // the application sends next waits.
        QElapsedTimer waited;
        waited.start();
        while (!proxy.awaitHolding(std::chrono::milliseconds(0)) && waited.elapsed() < 30000 &&
               app.state() != QProcess::NotRunning) {
            app.waitForReadyRead(50);
            output += app.readAll();
        }
        ASSERT_TRUE(proxy.awaitHolding(std::chrono::milliseconds(0)))
            << "the application sent no such request\n"
            << output.toStdString();
        ASSERT_FALSE(proxy.refused()) << output.toStdString();
        ASSERT_EQ(testsupport::sinkVolumePercent(sink), 50) << "the notice's set landed";
        ASSERT_TRUE(testsupport::pollUntil([&] { return proxy.held() > 0; },
                                           std::chrono::milliseconds(4000)))
            << "the application read nothing back after its request\n"
            << output.toStdString();

        // The other client's raise, complete on the server before the read-back is let through.
        testsupport::pactl("set-sink-volume " + sink + " 80%");
        ASSERT_EQ(testsupport::sinkVolumePercent(sink), 80) << "the other client's raise landed";
        proxy.release();
        ASSERT_FALSE(proxy.releasedByBound()) << "the raise took longer than the hold's bound";

        // The notice answers once the unmute's read-back is in.
        QElapsedTimer redraw;
        Window main = 0;
        XWindowAttributes geometry{};
        ASSERT_NO_FATAL_FAILURE(reachMainScreen(redraw, &main, &geometry));
        // The application's log is read on meanwhile: a failure shows what it said.
        const auto readOutput = [this] {
            app.waitForReadyRead(10);
            output += app.readAll();
        };
        long volume = -1;
        ASSERT_TRUE(testsupport::pollUntil(
            [&] {
                readOutput();
                volume = testsupport::sinkVolumePercent(sink);
                return volume >= 0 && volume <= 50;
            },
            std::chrono::milliseconds(5000)))
            << "the output stays at " << volume << " %, over the 50 % the notice set\n"
            << output.toStdString();
        // Past the keeper's hold and its bound to confirm: no later look takes the raise as
        // heard.
        long loudest = volume;
        testsupport::pollUntil(
            [&] {
                readOutput();
                loudest = std::max(loudest, testsupport::sinkVolumePercent(sink));
                return loudest > 50;
            },
            std::chrono::milliseconds(3000));
        RecordProperty(std::string("output_after_raise_percent_") + moment.key,
                       static_cast<int>(loudest));
        EXPECT_LE(loudest, 50) << "the output back at " << loudest
                               << " % within 3 s of its return to the set\n"
                               << output.toStdString();
        closeWindow(display, main);
        EXPECT_TRUE(app.waitForFinished(30000)) << output.toStdString();
    }
};

TEST_F(AnotherClientsRaiseTest, ARaiseAsTheVolumeNoticeSetsTheOutputEndsAtTheSet) {
    ASSERT_NO_FATAL_FAILURE(startForSoundServer(testsupport::PrivatePulseServer::Kind::PulseAudio));
    if (IsSkipped()) return;
    const Moment moments[] = {
        {"after the volume's set", "volume",
         testsupport::PulseProtocolProxy::kCommandSetSinkVolume},
        {"after the unmute that follows it", "unmute",
         testsupport::PulseProtocolProxy::kCommandSetSinkMute},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        raiseAsTheNoticeSets(moment);
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    }
}

}  // namespace
