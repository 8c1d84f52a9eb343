// The asynchronous operation base: state announcements, completion, cancellation, lock name.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "kits/host/HSTAsyncOperation.h"
#include "platform/runtime/OperationQueue.h"

namespace {

using namespace std::chrono_literals;
using platform::Operation;

// Finishes later, on another thread, with the error it was given: a little later, or, when held,
// once the test releases it (bounded).
class DelayedOperation : public HSTAsyncOperation {
public:
    explicit DelayedOperation(HSTErrorRef error = nullptr, bool held = false)
        : error_(std::move(error)), held_(held) {}
    void main() override {
        mainEntered = true;
        auto self = std::static_pointer_cast<DelayedOperation>(shared_from_this());
        std::thread([self] {
            self->releasedFuture_.wait_for(self->held_ ? 5000ms : 20ms);
            self->finishWithError(self->error_);
            self->returned_.set_value();
        }).detach();
    }
    // Waits until finishWithError() has returned on the worker thread (observers included).
    bool waitForFinishCall() { return returnedFuture_.wait_for(5s) == std::future_status::ready; }
    void release() { released_.set_value(); }
    std::atomic<bool> mainEntered{false};

private:
    HSTErrorRef error_;
    bool held_;
    std::promise<void> released_;
    std::shared_future<void> releasedFuture_ = released_.get_future().share();
    std::promise<void> returned_;
    std::future<void> returnedFuture_ = returned_.get_future();
};

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> events;
    void attach(Operation& op) {
        op.addObserver([this](Operation& o, std::string_view key, Operation::Phase phase) {
            if (key != "isExecuting" && key != "isFinished") return;
            if (phase != Operation::Phase::DidChange) return;
            const bool value = key == "isExecuting" ? o.isExecuting() : o.isFinished();
            // A reader never sees executing and finished together.
            EXPECT_FALSE(o.isExecuting() && o.isFinished());
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::string(key) + (value ? "=YES" : "=NO"));
        });
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// Waits, as a test ends however it ends (an assertion that returns early included), until the
// queue has run all it holds: its operations' blocks and observers reach the test's locals, and
// the queue object does not wait for them as it goes. Declared after those locals, so it goes
// first.
class DrainedAtEnd {
public:
    explicit DrainedAtEnd(platform::OperationQueue& queue) : queue_(queue) {}
    ~DrainedAtEnd() { queue_.waitUntilAllOperationsAreFinished(); }
    DrainedAtEnd(const DrainedAtEnd&) = delete;
    DrainedAtEnd& operator=(const DrainedAtEnd&) = delete;

private:
    platform::OperationQueue& queue_;
};

TEST(HSTAsyncOperationTest, StartReturnsWhileExecutingAndFinishPassesTheVeryError) {
    auto error = HSTError::make("HSTNetworkError", -1, "boom");
    auto op = std::make_shared<DelayedOperation>(error, /*held=*/true);
    Recorder recorder;
    recorder.attach(*op);
    std::promise<HSTErrorRef> delivered;
    op->setAsyncCompletion([&](const HSTErrorRef& e) {
        EXPECT_FALSE(op->isFinished());  // called before the state changes
        delivered.set_value(e);
    });
    EXPECT_TRUE(op->isAsynchronous());
    EXPECT_TRUE(op->isConcurrent());
    op->start();
    EXPECT_TRUE(op->isExecuting());
    EXPECT_FALSE(op->isFinished());
    op->release();
    auto f = delivered.get_future();
    // The worker reaches the recorder and the block: a test that gave up waits for its finish.
    if (f.wait_for(5s) != std::future_status::ready) op->waitForFinishCall();
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get().get(), error.get());
    ASSERT_TRUE(op->waitUntilFinished(5s));
    ASSERT_TRUE(op->waitForFinishCall());
    EXPECT_EQ(recorder.get(),
              (std::vector<std::string>{"isExecuting=YES", "isExecuting=NO", "isFinished=YES"}));
}

TEST(HSTAsyncOperationTest, CancelledBeforeStartFinishesWithoutMainOrCompletionOnAQueue) {
    auto op = std::make_shared<DelayedOperation>();
    Recorder recorder;
    recorder.attach(*op);
    bool completed = false;
    op->setAsyncCompletion([&](const HSTErrorRef&) { completed = true; });
    std::promise<void> block;
    op->setCompletionBlock([&] { block.set_value(); });
    op->cancel();
    platform::OperationQueue queue("async");
    const DrainedAtEnd drained(queue);
    queue.addOperation(op);
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(5s));
    EXPECT_EQ(block.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(op->mainEntered);
    EXPECT_FALSE(completed);
    EXPECT_EQ(recorder.get(), (std::vector<std::string>{"isExecuting=NO", "isFinished=YES"}));
}

TEST(HSTAsyncOperationTest, QueueSlotIsHeldUntilTheWorkReallyEnds) {
    platform::OperationQueue queue("serial-async");
    queue.setMaxConcurrentOperationCount(1);
    auto first = std::make_shared<DelayedOperation>();
    std::atomic<bool> firstFinishedWhenSecondRan{false};
    auto second =
        platform::BlockOperation::create([&] { firstFinishedWhenSecondRan = first->isFinished(); });
    const DrainedAtEnd drained(queue);
    queue.addOperation(first);
    queue.addOperation(second);
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(5s));
    ASSERT_TRUE(first->waitForFinishCall());
    EXPECT_TRUE(firstFinishedWhenSecondRan);
}

class HSTOnboardingOperation : public HSTAsyncOperation {
public:
    void main() override { finishWithError(nullptr); }
};

TEST(HSTAsyncOperationTest, FinishWithoutCompletionOnlyMarksFinishedAndLockNameCarriesTheClass) {
    auto op = std::make_shared<HSTOnboardingOperation>();
    EXPECT_EQ(op->lockName(), "com.kitvendor.HSTOnboardingOperation-lock");
    op->start();
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->isExecuting());
    EXPECT_EQ(DelayedOperation().lockName(), "com.kitvendor.DelayedOperation-lock");
}

}  // namespace
