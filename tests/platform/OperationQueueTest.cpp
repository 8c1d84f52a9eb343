#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"
#include "tests/support/PollUntil.h"

namespace {

using namespace std::chrono_literals;
using platform::BlockOperation;
using platform::Operation;
using platform::OperationQueue;

// Waits, as a test ends however it ends (an assertion that returns early included), until the
// queue has run or dropped all it holds: its operations reach the test's locals, and the queue
// object does not wait for them as it goes. Declared after those locals, so it goes first;
// `release` lets go of what an operation may be held on.
class DrainedAtEnd {
public:
    explicit DrainedAtEnd(OperationQueue& queue, std::function<void()> release = {})
        : queue_(queue), release_(std::move(release)) {}
    ~DrainedAtEnd() {
        if (release_) release_();
        queue_.cancelAllOperations();
        queue_.waitUntilAllOperationsAreFinished();
    }
    DrainedAtEnd(const DrainedAtEnd&) = delete;
    DrainedAtEnd& operator=(const DrainedAtEnd&) = delete;

private:
    OperationQueue& queue_;
    std::function<void()> release_;
};

// Sets the gate unless it is set.
void open(std::promise<void>& gate) {
    try {
        gate.set_value();
    } catch (const std::future_error&) {
    }
}

TEST(OperationQueueTest, MaxConcurrencyIsNeverExceeded) {
    for (int max : {1, 3}) {
        OperationQueue queue("limit");
        queue.setMaxConcurrentOperationCount(max);
        std::atomic<int> inside{0};
        std::atomic<int> peak{0};
        const DrainedAtEnd drained(queue);
        for (int i = 0; i < 12; ++i) {
            queue.addOperation([&] {
                int now = ++inside;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // Where two may run at once, stay until a second one is inside too (bounded),
                // so that a busy machine cannot make a concurrent queue look serial.
                if (max > 1) testsupport::pollUntil([&] { return peak.load() >= 2; }, 5s);
                std::this_thread::sleep_for(5ms);
                --inside;
            });
        }
        ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(10s));
        EXPECT_LE(peak.load(), max) << "max " << max;
        if (max == 3) {
            EXPECT_GE(peak.load(), 2);
        }
        EXPECT_EQ(queue.operationCount(), 0u);
    }
}

TEST(OperationQueueTest, SerialQueueKeepsAddOrderAndDependenciesHoldAcrossQueues) {
    OperationQueue serial("serial");
    serial.setMaxConcurrentOperationCount(1);
    OperationQueue other("other");
    std::mutex m;
    std::vector<std::string> order;
    auto record = [&](std::string s) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(std::move(s));
    };
    auto gate = std::make_shared<std::promise<void>>();
    auto gated = gate->get_future().share();
    const DrainedAtEnd drainedOther(other, [gate] { open(*gate); });
    const DrainedAtEnd drainedSerial(serial, [gate] { open(*gate); });
    auto first = BlockOperation::create([&, gated] {
        gated.wait();
        record("other-first");
    });
    auto second = BlockOperation::create([&] { record("serial-after-dependency"); });
    auto third = BlockOperation::create([&] { record("serial-independent"); });
    second->addDependency(first);
    serial.addOperation(second);
    serial.addOperation(third);
    other.addOperation(first);
    // The independent one runs while the dependency is still held back.
    EXPECT_TRUE(testsupport::pollUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !order.empty();
    }));
    gate->set_value();
    ASSERT_TRUE(serial.waitUntilAllOperationsAreFinished(5s));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"serial-independent", "other-first",
                                               "serial-after-dependency"}));
}

// A serial queue's next operation runs on the worker that finished the previous one: a long
// chain must neither nest (and overflow the worker's stack) nor lose its order, also when the
// operations are added while the chain runs and from inside it.
TEST(OperationQueueTest, LongSerialChainRunsInOrderWithoutGrowingTheStack) {
    OperationQueue serial("serial");
    serial.setMaxConcurrentOperationCount(1);
    constexpr int kCount = 200000;
    std::vector<int> order;
    order.reserve(kCount + 1);
    std::ptrdiff_t deepest = 0;
    const DrainedAtEnd drained(serial);
    for (int i = 0; i < kCount; ++i) {
        serial.addOperation([&, i] {
            // How far below the first operation this worker ran is each later one on its stack.
            thread_local const char* firstFrame = nullptr;
            char here = 0;
            if (firstFrame == nullptr) firstFrame = &here;
            deepest = std::max(deepest, std::abs(firstFrame - &here));
            order.push_back(i);
            if (i == kCount - 1) serial.addOperation([&] { order.push_back(kCount); });
        });
    }
    ASSERT_TRUE(serial.waitUntilAllOperationsAreFinished(60s));
    ASSERT_EQ(order.size(), static_cast<size_t>(kCount + 1));
    for (int i = 0; i <= kCount; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
    // A chain nested on one stack would come near a megabyte long before its end.
    EXPECT_LT(deepest, std::ptrdiff_t{1} << 20);
}

TEST(OperationQueueTest, CompletionBlockRunsAfterFinishForSuccessFailureAndCancel) {
    OperationQueue queue("completion");
    queue.setSuspended(true);
    std::atomic<int> completions{0};
    std::vector<std::shared_ptr<Operation>> ops;
    std::atomic<bool> cancelledRan{false};
    ops.push_back(BlockOperation::create([] {}));
    ops.push_back(BlockOperation::create([] { throw std::runtime_error("work failed"); }));
    ops.push_back(BlockOperation::create([&] { cancelledRan = true; }));
    for (auto& op : ops) {
        auto raw = op.get();
        op->setCompletionBlock([&completions, raw] {
            EXPECT_TRUE(raw->isFinished());
            ++completions;
        });
    }
    queue.addOperations(ops, false);
    ops[2]->cancel();
    queue.setSuspended(false);
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(5s));
    EXPECT_TRUE(testsupport::pollUntil([&] { return completions.load() >= 3; }));
    EXPECT_EQ(completions.load(), 3);
    EXPECT_FALSE(cancelledRan.load());
    EXPECT_TRUE(ops[2]->isCancelled());
    EXPECT_TRUE(ops[2]->isFinished());
}

TEST(OperationQueueTest, CancelAllCancelsPendingWorkAndCurrentQueueIsVisibleInside) {
    OperationQueue queue("cancel-all");
    queue.setMaxConcurrentOperationCount(1);
    auto gate = std::make_shared<std::promise<void>>();
    auto gated = gate->get_future().share();
    std::atomic<OperationQueue*> seen{nullptr};
    std::atomic<int> ran{0};
    const DrainedAtEnd drained(queue, [gate] { open(*gate); });
    queue.addOperation([&, gated] {
        seen = OperationQueue::current();
        gated.wait();
        ++ran;
    });
    for (int i = 0; i < 5; ++i) queue.addOperation([&] { ++ran; });
    ASSERT_TRUE(testsupport::pollUntil([&] { return seen.load() != nullptr; }));
    queue.cancelAllOperations();
    open(*gate);
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(5s));
    EXPECT_EQ(ran.load(), 1);  // the running one goes on, the waiting ones never run
    EXPECT_EQ(seen.load(), &queue);
    EXPECT_EQ(OperationQueue::current(), nullptr);
}

TEST(OperationQueueTest, AnOperationIsAddedOnceOnly) {
    OperationQueue a("a");
    OperationQueue b("b");
    a.setSuspended(true);
    std::atomic<int> runs{0};
    const DrainedAtEnd drained(a);
    auto op = BlockOperation::create([&] { ++runs; });
    a.addOperation(op);
    b.addOperation(op);
    a.addOperation(op);
    EXPECT_EQ(a.operationCount(), 1u);
    EXPECT_EQ(b.operationCount(), 0u);
    a.setSuspended(false);
    ASSERT_TRUE(a.waitUntilAllOperationsAreFinished(5s));
    EXPECT_EQ(runs.load(), 1);
}

TEST(OperationQueueTest, OperationsOutliveTheQueueObject) {
    // Held by the operation as well: it may run after a test that gave up on it has ended.
    auto ran = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::promise<void>>();
    auto gated = gate->get_future().share();
    auto op = BlockOperation::create([gated] { gated.wait(); });
    auto next = BlockOperation::create([ran] { ran->set_value(); });
    next->addDependency(op);
    {
        OperationQueue queue("short-lived");
        queue.addOperation(op);
        queue.addOperation(next);
    }
    gate->set_value();
    EXPECT_EQ(ran->get_future().wait_for(5s), std::future_status::ready);
}

// The pool's threads run background work and other work by turns: each item must run in its own
// queue's class, whichever thread ran what before it (a class left over from the last item, in
// either direction, fails), and so must a serial chain the thread runs on by itself.
TEST(OperationQueueTest, EachItemRunsInItsQueuesSchedulingClass) {
    const int own = ::sched_getscheduler(0);
    OperationQueue background("background");
    background.setMaxConcurrentOperationCount(1);
    background.setQualityOfService(platform::QualityOfService::Background);
    OperationQueue utility("utility");
    utility.setQualityOfService(platform::QualityOfService::Utility);
    OperationQueue plain("default");
    auto serial = platform::DispatchQueue::serial("serial");
    std::mutex m;
    std::vector<std::pair<std::string, int>> seen;
    auto record = [&](const char* what) {
        const int policy = ::sched_getscheduler(0);
        std::lock_guard<std::mutex> lock(m);
        seen.emplace_back(what, policy);
    };
    const DrainedAtEnd drainedBackground(background);
    const DrainedAtEnd drainedUtility(utility);
    const DrainedAtEnd drainedPlain(plain);
    for (int round = 0; round < 6; ++round) {
        for (int step = 0; step < 3; ++step) background.addOperation([&] { record("background"); });
        ASSERT_TRUE(background.waitUntilAllOperationsAreFinished(10s));
        plain.addOperation([&] { record("default"); });
        ASSERT_TRUE(plain.waitUntilAllOperationsAreFinished(10s));
        utility.addOperation([&] { record("utility"); });
        ASSERT_TRUE(utility.waitUntilAllOperationsAreFinished(10s));
        std::promise<void> ran;
        serial->async([&] {
            record("serial");
            ran.set_value();
        });
        ran.get_future().wait();
        std::promise<void> ranBackground;
        platform::DispatchQueue::global(platform::QualityOfService::Background)->async([&] {
            record("global background");
            ranBackground.set_value();
        });
        ranBackground.get_future().wait();
        std::promise<void> ranGlobal;
        platform::DispatchQueue::global()->async([&] {
            record("global");
            ranGlobal.set_value();
        });
        ranGlobal.get_future().wait();
    }
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), 6u * 8u);
    for (const auto& [what, policy] : seen) {
        const bool batch = what == "background" || what == "utility" || what == "global background";
        EXPECT_EQ(policy, batch ? SCHED_BATCH : SCHED_OTHER) << what;
    }
    EXPECT_EQ(::sched_getscheduler(0), own) << "the test's own thread keeps its class";
}

TEST(OperationTest, StartByHandRunsMainAndAnnouncesStateChanges) {
    auto op = BlockOperation::create([] {});
    std::vector<std::string> events;
    op->addObserver([&](Operation& o, std::string_view key, Operation::Phase phase) {
        if (phase == Operation::Phase::DidChange) {
            events.push_back(std::string(key) + "=" +
                             (key == "isExecuting" ? (o.isExecuting() ? "1" : "0")
                                                   : (o.isFinished() ? "1" : "0")));
        }
    });
    op->start();
    EXPECT_EQ(events, (std::vector<std::string>{"isExecuting=1", "isExecuting=0", "isFinished=1"}));
    EXPECT_TRUE(op->waitUntilFinished(0ms));
    op->start();  // refused
    EXPECT_EQ(events.size(), 3u);
}

}  // namespace
