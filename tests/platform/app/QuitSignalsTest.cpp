// The quit signals reach the main thread's event loop as one call, whatever thread takes them,
// and only those the process was left to handle: one ignored at the start (as nohup leaves
// SIGHUP) stays ignored, and one that something else in the process handles stays with it. One
// that comes once a quit is under way ends the process at once, by that signal, after what must
// not be cut has run, however long the main thread waits.
//
// The handlers and the quit under way are the process's: each case is the whole of a forked
// child, which tells the parent what happened on a pipe, one line a thing. The parent never
// starts a thread of its own nor Qt, so that each child starts from a single thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/app/QuitSignals.h"
#include "tests/support/PollUntil.h"
#include "tests/support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;

// The pipe's write end in the child.
int gReport = -1;

void report(const std::string& line) {
    const std::string whole = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(gReport, whole.data(), whole.size());
}

std::atomic<int> gOwnHandlerRuns{0};

void ownHandler(int) {
    gOwnHandlerRuns.fetch_add(1);
}

void setHandler(int number, void (*handler)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler;
    ::sigaction(number, &action, nullptr);
}

void (*handlerOf(int number))(int) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    return current.sa_handler;
}

struct Ended {
    std::optional<int> signal;  // what ended the child, if a signal did
    std::optional<int> status;  // its exit status, if it exited
    bool inTime = true;
    std::string lines;  // what it reported
};

// Runs child in a forked child (its exit status is what it returns) and answers how it ended
// within bound (killed then) and what it reported.
Ended runChild(std::chrono::milliseconds bound, const std::function<int()>& child) {
    Ended ended;
    int ends[2];
    if (::pipe(ends) != 0) return ended;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        gReport = ends[1];
        std::_Exit(child());
    }
    ::close(ends[1]);
    int status = 0;
    ended.inTime =
        testsupport::pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (!ended.inTime) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    char buffer[256];
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        ended.lines.append(buffer, static_cast<size_t>(count));
    }
    ::close(ends[0]);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    return ended;
}

int argc1 = 1;
char programName[] = "orvane";
char* argv1[] = {programName, nullptr};

// Sends the signal from the calling thread or from another, as the kernel picks any thread.
void raiseOn(int number, bool anotherThread) {
    if (anotherThread) {
        std::thread([number] { ::raise(number); }).join();
    } else {
        ::raise(number);
    }
}

TEST(QuitSignals, TheFirstSignalLeftToTheProcessBecomesOneCallOnTheMainThread) {
    struct Case {
        const char* name;
        int number;
        bool onAnotherThread;  // else raised on the main thread, outside the event loop
        // How the process was started: one signal set so (nohup ignores SIGHUP; something else
        // in it may handle one), the others at their default.
        int preset;
        void (*presetHandler)(int);
        const char* lines;  // what the child reports
    };
    // A signal that must not call is followed by a marker (SIGINT, at its default): the one
    // call is the marker's.
    const Case cases[] = {
        {"SIGINT on the main thread", SIGINT, false, 0, nullptr, "called SIGINT\n"},
        {"SIGINT on another thread", SIGINT, true, 0, nullptr, "called SIGINT\n"},
        {"SIGHUP on another thread", SIGHUP, true, 0, nullptr, "called SIGHUP\n"},
        {"SIGHUP, ignored at the start", SIGHUP, true, SIGHUP, SIG_IGN, "called SIGINT\n"},
        {"SIGTERM, handled by something else", SIGTERM, false, SIGTERM, ownHandler,
         "own handler ran\ncalled SIGINT\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ended ended = runChild(10s, [&c] {
            if (c.preset != 0) setHandler(c.preset, c.presetHandler);
            QCoreApplication application(argc1, argv1);
            QObject context;
            std::string calls;
            bool offMainThread = false;
            if (!platform::watchQuitSignals(
                    context,
                    [&](const char* name) {
                        calls += std::string("called ") + name + "\n";
                        offMainThread |=
                            QThread::currentThread() != QCoreApplication::instance()->thread();
                    },
                    [](const char*) { report("again"); })) {
                report("not watched");
            }
            if (platform::watchQuitSignals(
                    context, [](const char*) {}, [](const char*) {})) {
                report("a second watch took the signals");
            }
            if (c.preset != 0 && handlerOf(c.preset) != c.presetHandler) {
                report("the signal set at the start was taken");
            }
            raiseOn(c.number, c.onAnotherThread);
            // Nothing is called inside the handler: the call waits for the event loop.
            if (!calls.empty()) report("called inside the handler");
            if (gOwnHandlerRuns.load() > 0) report("own handler ran");
            if (c.preset != 0) ::raise(SIGINT);
            if (!testsupport::waitUntil([&] { return !calls.empty(); }, 5000ms)) {
                report("no call");
            }
            // Anything more would have come by now: the pipe keeps the signals' order.
            testsupport::drainEvents();
            if (!calls.empty()) report(calls.substr(0, calls.size() - 1));
            if (offMainThread) report("called off the main thread");
            return 0;
        });
        ASSERT_TRUE(ended.inTime) << ended.lines;
        EXPECT_EQ(ended.status, 0) << ended.lines;
        EXPECT_EQ(ended.lines, c.lines);
    }
}

TEST(QuitSignals, AnotherSignalWhileTheQuitWaitsEndsTheProcessAtOnceByIt) {
    struct Case {
        const char* name;
        bool quitBySignal;  // else the quit began otherwise (the window closed)
        int second;
        const char* lines;
    };
    // `again` takes a moment, as the tone's fall does: the process ends after it, not during.
    const Case cases[] = {
        {"Ctrl-C twice", true, SIGINT, "called SIGINT\nagain SIGINT off the main thread\ndone\n"},
        {"Ctrl-C, then a logout", true, SIGTERM,
         "called SIGINT\nagain SIGTERM off the main thread\ndone\n"},
        {"the window closed, then Ctrl-C", false, SIGINT,
         "again SIGINT off the main thread\ndone\n"},
        {"the window closed, then the terminal closed", false, SIGHUP,
         "again SIGHUP off the main thread\ndone\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ended ended = runChild(10s, [&c] {
            QCoreApplication application(argc1, argv1);
            QObject context;
            bool called = false;
            const std::thread::id mainThread = std::this_thread::get_id();
            platform::watchQuitSignals(
                context,
                [&](const char* name) {
                    called = true;
                    report(std::string("called ") + name);
                },
                [mainThread](const char* name) {
                    report(std::string("again ") + name +
                           (std::this_thread::get_id() == mainThread ? " on the main thread"
                                                                     : " off the main thread"));
                    std::this_thread::sleep_for(300ms);
                    report("done");
                });
            if (c.quitBySignal) {
                ::raise(SIGINT);
                if (!testsupport::waitUntil([&] { return called; }, 5000ms)) report("no call");
            } else {
                platform::quitUnderWay();
            }
            raiseOn(c.second, true);
            // The quit waits on something that takes its time, off the event loop (the
            // keyring's bounded wait): the process is ended meanwhile, not after it.
            std::this_thread::sleep_for(30s);
            report("the quit's wait ran to its end");
            return 0;
        });
        ASSERT_TRUE(ended.inTime) << "not ended within 10 s of the second signal\n" << ended.lines;
        EXPECT_EQ(ended.signal, c.second) << "exit status " << ended.status.value_or(-1) << "\n"
                                          << ended.lines;
        EXPECT_EQ(ended.lines, c.lines);
    }
}

}  // namespace
