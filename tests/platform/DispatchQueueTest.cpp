#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/DispatchGroup.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;
using platform::DispatchGroup;
using platform::DispatchOnce;
using platform::DispatchQueue;

TEST(DispatchQueueTest, SerialQueueRunsItemsOneAtATimeInOrder) {
    auto queue = DispatchQueue::serial("com.orvane.test.serial");
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    queue->sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

// What the system volume does at exit: a static that waits on its serial queue as it goes, after
// the main thread's thread-locals have gone. The item still runs on a queue that knows itself,
// and nothing it does writes into freed memory: a block allocated just before (which the heap
// hands out from what those thread-locals freed) keeps its bytes. Run as the whole of a forked
// child's exit.
TEST(DispatchQueueTest, AStaticWaitingOnItsQueueAtExitRunsItsItemWithoutTouchingFreedMemory) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static auto queue = DispatchQueue::serial("com.orvane.test.at-exit");
        queue->sync([] {});  // the main thread has run an item: its thread-locals are made
        struct WaitsAtExit {
            ~WaitsAtExit() {
                char* canary = new char[8];
                std::memset(canary, 'x', 8);
                bool knewItself = false;
                queue->sync([&] {
                    knewItself = queue->isCurrent() &&
                                 DispatchQueue::currentLabel() == "com.orvane.test.at-exit";
                });
                const bool intact = std::memcmp(canary, "xxxxxxxx", 8) == 0;
                delete[] canary;
                if (!knewItself) std::_Exit(3);
                if (!intact) std::_Exit(4);
            }
        };
        static WaitsAtExit waits;
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: the item did not run as the queue's, 4: freed memory was written to";
}

// Whether a thread of this process is asleep (blocked in the kernel), as /proc tells it.
bool threadAsleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // "<tid> (<name>) <state> ...": the name may hold anything, the state follows its last ')'.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(DispatchQueueTest, SyncRunsOnCallersThreadAfterEarlierItemsAndSeesTheLabel) {
    auto queue = DispatchQueue::serial("com.orvane.test.sync");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::string> order;
    queue->async([&, released] {
        released.wait();
        order.push_back("async");
    });
    // The earlier item is let go only once this thread is blocked in sync() behind it, so a
    // sync() that jumped the queue would have run first, however the machine is loaded.
    const pid_t caller = ::gettid();
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!threadAsleep(caller) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        release.set_value();
    });
    std::thread::id ranOn;
    std::string label;
    queue->sync([&] {
        ranOn = std::this_thread::get_id();
        label = DispatchQueue::currentLabel();
        EXPECT_TRUE(queue->isCurrent());
        order.push_back("sync");
    });
    releaser.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(label, "com.orvane.test.sync");
    EXPECT_EQ(order, (std::vector<std::string>{"async", "sync"}));
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(DispatchQueue::currentLabel(), "");
}

TEST(DispatchQueueTest, NestedSyncOnTheRunningQueueRunsInlineInsteadOfDeadlocking) {
    auto a = DispatchQueue::serial("a");
    auto b = DispatchQueue::serial("b");
    std::vector<std::string> calls;
    a->sync([&] {
        b->sync([&] {
            a->sync([&] { calls.push_back("a-inside-b"); });
            EXPECT_EQ(DispatchQueue::currentLabel(), "b");
        });
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"a-inside-b"}));
}

TEST(DispatchQueueTest, ExceptionInAsyncItemIsLoggedAndQueueGoesOn) {
    auto queue = DispatchQueue::serial("throws");
    queue->async([] { throw std::runtime_error("boom"); });
    bool ran = false;
    queue->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("sync boom"); }), std::runtime_error);
    queue->sync([&] { ran = false; });
    EXPECT_FALSE(ran);
}

TEST(DispatchQueueTest, GlobalQueueRunsConcurrentlyEvenWhenItemsBlock) {
    auto global = DispatchQueue::global();
    // Eight items that each wait for all the others: only a pool that grows gets them through.
    constexpr int kCount = 8;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    auto group = DispatchGroup::create();
    for (int i = 0; i < kCount; ++i) {
        group->async(global, [&] {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, 5s, [&] { return arrived == kCount; });
        });
    }
    EXPECT_TRUE(group->wait(5s));
    EXPECT_EQ(arrived, kCount);
}

TEST(DispatchQueueTest, AfterWaitsForTheDelayAndKeepsDeadlineOrder) {
    auto queue = DispatchQueue::serial("after");
    auto group = DispatchGroup::create();
    std::vector<int> order;
    const auto begin = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    group->enter();
    group->enter();
    // The later item is handed over first, due long enough after the other that the second call
    // still comes first when this thread is held up between the two (a loaded machine, a
    // sanitizer's slower calls): each delay counts from its own call.
    queue->after(400ms, [&] {
        order.push_back(2);
        group->leave();
    });
    queue->after(20ms, [&] {
        firstAt = std::chrono::steady_clock::now() - begin;
        order.push_back(1);
        group->leave();
    });
    ASSERT_TRUE(group->wait(5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(firstAt, 20ms);
}

// Work with leeway waits for the next wake-up the clock has anyway, up to its leeway: here the
// item due at 150 ms takes along the one due at 30 ms that may be 400 ms late. Nothing runs
// before it is due.
TEST(ClockTest, WorkWithLeewayRidesAlongWithTheNextWakeUp) {
    auto clock = platform::Clock::real();
    std::mutex mutex;
    std::vector<std::pair<int, std::chrono::steady_clock::duration>> ran;  // guarded by mutex
    auto group = DispatchGroup::create();
    const auto begin = clock->now();
    auto record = [&](int which) {
        return [&, which] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.emplace_back(which, clock->now() - begin);
            group->leave();
        };
    };
    group->enter();
    group->enter();
    clock->scheduleWithLeeway(begin + 30ms, 400ms, record(1));
    clock->schedule(begin + 150ms, record(2));
    ASSERT_TRUE(group->wait(5s));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].first, 1) << "items of one wake-up run in due order";
    EXPECT_GE(ran[0].second, 150ms) << "held back to the other item's wake-up";
    EXPECT_GE(ran[1].second, 150ms);
}

// The console ends each line with one line feed: a line that brings its own gets no second.
TEST(ConsoleLogTest, EachLineEndsWithOneLineFeed) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("stderr.txt");
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    platform::consoleLog("plain");
    platform::consoleLog("its own\n");
    platform::consoleLog("");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "plain\nits own\n\n");
}

TEST(DispatchQueueTest, AfterRunsOnTheCurrentClock) {
    auto queue = DispatchQueue::serial("after-on-a-fake-clock");
    std::vector<int> order;  // touched on the queue only, read after sync()
    auto seen = [&] {
        std::vector<int> copy;
        queue->sync([&] { copy = order; });  // runs after everything handed to the queue
        return copy;
    };
    {
        testsupport::ScopedFakeClock time;
        const auto wallStart = time.clock->wallNow();
        queue->after(60s, [&] { order.push_back(3); });
        queue->after(20s, [&] { order.push_back(1); });
        queue->after(20s, [&] { order.push_back(2); });  // same deadline: scheduling order

        time.clock->advance(19s);
        EXPECT_EQ(seen(), (std::vector<int>{}));
        time.clock->advance(1s);
        EXPECT_EQ(seen(), (std::vector<int>{1, 2}));
        time.clock->advance(1h);
        EXPECT_EQ(seen(), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(time.clock->wallNow() - wallStart, 20s + 1h) << "one fake moves both times";
    }
    EXPECT_EQ(platform::Clock::current(), platform::Clock::real()) << "the real clock is back";
}

TEST(DispatchQueueTest, MainQueueCollectsUntilDrainedAndWakesTheLoop) {
    std::atomic<int> wakeUps{0};
    DispatchQueue::setMainQueueWakeUp([&] { ++wakeUps; });
    std::vector<int> order;
    DispatchQueue::main()->async([&] {
        order.push_back(1);
        DispatchQueue::main()->async([&] { order.push_back(3); });
    });
    DispatchQueue::main()->async([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(wakeUps.load(), 2);
    EXPECT_EQ(DispatchQueue::drainMain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    DispatchQueue::setMainQueueWakeUp({});

    // A sync from another thread waits until the main thread drains.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        DispatchQueue::main()->sync([&] { order.push_back(4); });
        done = true;
    });
    EXPECT_TRUE(DispatchQueue::drainMainUntil([&] { return done.load(); }, 5s));
    worker.join();
    EXPECT_EQ(order.back(), 4);
}

TEST(DispatchQueueTest, OnceRunsOnceAcrossThreads) {
    DispatchOnce once;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            once([&] {
                std::this_thread::sleep_for(10ms);
                ++runs;
            });
            EXPECT_EQ(runs.load(), 1);  // later callers wait for the first
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchGroupTest, WaitIsBoundedAndNotifyRunsWhenEmpty) {
    auto group = DispatchGroup::create();
    auto queue = DispatchQueue::serial("group");
    group->enter();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(group->wait(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);

    std::promise<std::string> notified;
    group->notify(queue, [&] { notified.set_value(DispatchQueue::currentLabel()); });
    group->leave();
    auto f = notified.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "group");
    EXPECT_TRUE(group->wait(0ms));
    group->leave();  // unbalanced: ignored
    EXPECT_TRUE(group->wait(0ms));
}

}  // namespace
