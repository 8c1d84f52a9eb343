#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/QuitSignals.h"

namespace platform {
namespace {

struct QuitSignal {
    int number;
    const char* name;
};
constexpr QuitSignal kQuitSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// The pipes' write ends, set before any handler is installed: the first signal's, read on the
// main thread, and the later ones', read on the watch's own thread. Lock-free, so safe in a
// handler.
std::atomic<int> gWriteEnd{-1};
std::atomic<int> gAgainWriteEnd{-1};
// Whether a quit is under way: set by the first signal (in its handler) or by quitUnderWay().
std::atomic<bool> gQuitUnderWay{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void onQuitSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    const bool again = gQuitUnderWay.exchange(true);
    // Non-blocking: a full pipe already holds requests that have yet to be read.
    [[maybe_unused]] const ssize_t written =
        ::write((again ? gAgainWriteEnd : gWriteEnd).load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

const char* nameOf(int number) {
    for (const QuitSignal& quit : kQuitSignals) {
        if (quit.number == number) return quit.name;
    }
    return "a signal";
}

// Ends the process by the signal, as its default action does, from the thread that took it.
[[noreturn]] void endBy(int number) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    ::sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);  // not reached: the default action of each of them ends the process
}

// Reads the signals that come once a quit is under way, on a thread that waits on nothing else.
void takeLaterSignals(int readEnd, const std::function<void(const char* name)>& again) {
    unsigned char number = 0;
    for (;;) {
        const ssize_t count = ::read(readEnd, &number, 1);
        if (count == 1) break;
        if (count < 0 && errno == EINTR) continue;
        return;  // the write end never closes: not reached
    }
    appLog("orvane: {} received while quitting; ending now", nameOf(number));
    if (again) again(nameOf(number));
    endBy(number);
}

}  // namespace

void quitUnderWay() {
    gQuitUnderWay.store(true);
}

bool watchQuitSignals(QObject& context, std::function<void(const char* name)> requested,
                      std::function<void(const char* name)> again) {
    if (gWriteEnd.load() != -1) {
        appLog("orvane: the quit signals are already watched; a second watch is refused");
        return false;
    }
    int ends[2] = {-1, -1};
    int againEnds[2] = {-1, -1};
    // The later signals' read end blocks: its thread does nothing but wait on it.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(againEnds, O_CLOEXEC) != 0 ||
        ::fcntl(againEnds[1], F_SETFL, O_NONBLOCK) != 0) {
        appLog(
            "orvane: no pipe for the quit signals ({}); SIGINT and SIGTERM end the process "
            "at once",
            std::strerror(errno));
        for (const int end : {ends[0], ends[1], againEnds[0], againEnds[1]}) {
            if (end != -1) ::close(end);
        }
        return false;
    }
    gAgainWriteEnd.store(againEnds[1]);
    gWriteEnd.store(ends[1]);
    // Never joined: it waits for a signal as long as the process runs, and ends it when one comes.
    std::thread([readEnd = againEnds[0], again = std::move(again)] {
        takeLaterSignals(readEnd, again);
    }).detach();

    bool watched = false;
    for (const QuitSignal& quit : kQuitSignals) {
        struct sigaction current;
        if (::sigaction(quit.number, nullptr, &current) != 0) continue;
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0
                                 ? current.sa_sigaction != nullptr
                                 : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled) {
            appLog("orvane: {} already has a handler in this process; it is left to it", quit.name);
            continue;
        }
        // Ignored by whoever started the process: it asked not to be ended by it.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        sigemptyset(&action.sa_mask);
        action.sa_handler = onQuitSignal;
        // The other threads' calls go on where they were rather than fail with EINTR.
        action.sa_flags = SA_RESTART;
        if (::sigaction(quit.number, &action, nullptr) == 0) {
            watched = true;
        } else {
            appLog("orvane: {} cannot be watched ({}); it ends the process at once", quit.name,
                   std::strerror(errno));
        }
    }

    const int readEnd = ends[0];
    auto* notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, &context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [readEnd, requested = std::move(requested)] {
                         unsigned char received[16];
                         ssize_t count = 0;
                         while ((count = ::read(readEnd, received, sizeof received)) > 0) {
                             for (ssize_t i = 0; i < count; ++i) requested(nameOf(received[i]));
                         }
                     });
    return watched;
}

}  // namespace platform
