#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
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

// The pipe's write end, set before any handler is installed; lock-free, so safe to read in one.
std::atomic<int> gWriteEnd{-1};

void onQuitSignal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // Non-blocking: a full pipe already holds requests the main thread has yet to read.
    [[maybe_unused]] const ssize_t written =
        ::write(gWriteEnd.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

const char* nameOf(int number) {
    for (const QuitSignal& quit : kQuitSignals) {
        if (quit.number == number) return quit.name;
    }
    return "a signal";
}

}  // namespace

bool watchQuitSignals(QObject& context, std::function<void(const char* name)> requested) {
    if (gWriteEnd.load() != -1) {
        appLog("orvane: the quit signals are already watched; a second watch is refused");
        return false;
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        appLog(
            "orvane: no pipe for the quit signals ({}); SIGINT and SIGTERM end the process "
            "at once",
            std::strerror(errno));
        return false;
    }
    gWriteEnd.store(ends[1]);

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
