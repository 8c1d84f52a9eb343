// The quit signals reach the main thread's event loop as calls, whatever thread takes them, and
// only those the process was left to handle: one ignored at the start (as nohup leaves SIGHUP)
// stays ignored, and one that something else in the process handles stays with it. The
// handlers are the process's, so this executable is the whole of one watch.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/QuitSignals.h"
#include "tests/support/QtEventLoop.h"

namespace {

std::atomic<int> gOwnHandlerRuns{0};

void ownHandler(int) {
    gOwnHandlerRuns.fetch_add(1);
}

void setHandler(int number, void (*handler)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler;
    ASSERT_EQ(::sigaction(number, &action, nullptr), 0);
}

void (*handlerOf(int number))(int) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    return current.sa_handler;
}

TEST(QuitSignals, EachSignalLeftToTheProcessBecomesOneCallOnTheMainThread) {
    // As the process was started: SIGHUP ignored (nohup), SIGTERM taken by something else in it,
    // SIGINT at its default.
    ASSERT_NO_FATAL_FAILURE(setHandler(SIGHUP, SIG_IGN));
    ASSERT_NO_FATAL_FAILURE(setHandler(SIGTERM, ownHandler));
    ASSERT_NO_FATAL_FAILURE(setHandler(SIGINT, SIG_DFL));

    QObject context;
    std::vector<std::string> calls;
    bool offMainThread = false;
    ASSERT_TRUE(platform::watchQuitSignals(context, [&](const char* name) {
        calls.emplace_back(name);
        offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
    }));
    EXPECT_FALSE(platform::watchQuitSignals(context, [](const char*) {}))
        << "a second watch took the signals";
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    EXPECT_EQ(handlerOf(SIGTERM), &ownHandler);

    struct Case {
        const char* name;
        int number;
        bool onAnotherThread;  // else raised on the main thread, outside the event loop
        std::vector<std::string> calls;
        int ownHandlerRuns;
    };
    const Case cases[] = {
        {"SIGINT on the main thread", SIGINT, false, {"SIGINT"}, 0},
        {"SIGINT on another thread", SIGINT, true, {"SIGINT"}, 0},
        {"SIGHUP, ignored at the start", SIGHUP, true, {}, 0},
        {"SIGTERM, handled by something else", SIGTERM, false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        gOwnHandlerRuns = 0;
        if (c.onAnotherThread) {
            std::thread([&] { ::raise(c.number); }).join();
        } else {
            ::raise(c.number);
        }
        // Nothing is called inside the handler: the call waits for the event loop.
        EXPECT_TRUE(calls.empty());
        // A marker raised after it: once the marker's call is in, the signal's would be too (the
        // pipe keeps their order).
        ::raise(SIGINT);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return !calls.empty() && calls.back() == "SIGINT";
        })) << "the marker never reached the event loop";
        calls.pop_back();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(gOwnHandlerRuns.load(), c.ownHandlerRuns);
    }
    EXPECT_FALSE(offMainThread) << "a call ran off the main thread";
}

}  // namespace
