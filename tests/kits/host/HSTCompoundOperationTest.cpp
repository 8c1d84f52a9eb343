// The compound operation: finishing when every sub-operation has, gathering errors in completion
// order, the sub-operations' own blocks, an empty list, and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/host/HSTCompoundOperation.h"
#include "platform/runtime/OperationQueue.h"
#include "tests/support/PollUntil.h"

namespace {

using namespace std::chrono_literals;
using testsupport::pollUntil;

// Starts and waits: the test finishes it, from its own thread, when it chooses.
class HeldOperation : public HSTAsyncOperation {
public:
    void main() override { entered = true; }
    std::atomic<bool> entered{false};
};

// What the compound operation delivered, and how often it said it had finished.
struct Outcome {
    std::mutex mutex;
    std::vector<HSTErrorRef> deliveries;
    int finishedAnnouncements = 0;

    // Held by the operation's blocks as well: it may deliver after a test that gave up waiting
    // for it has ended.
    static std::shared_ptr<Outcome> attachedTo(HSTCompoundOperation& op) {
        auto outcome = std::make_shared<Outcome>();
        op.setAsyncCompletion([outcome](const HSTErrorRef& error) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->deliveries.push_back(error);
        });
        op.addObserver([outcome](platform::Operation& o, std::string_view key,
                                 platform::Operation::Phase phase) {
            if (key != "isFinished" || phase != platform::Operation::Phase::DidChange) return;
            if (!o.isFinished()) return;
            std::lock_guard<std::mutex> lock(outcome->mutex);
            ++outcome->finishedAnnouncements;
        });
        return outcome;
    }
    std::size_t deliveryCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries.size();
    }
};

std::vector<std::shared_ptr<HeldOperation>> makeHeld(int count) {
    std::vector<std::shared_ptr<HeldOperation>> ops;
    for (int i = 0; i < count; ++i) ops.push_back(std::make_shared<HeldOperation>());
    return ops;
}

std::shared_ptr<HSTCompoundOperation> makeCompound(
    const std::vector<std::shared_ptr<HeldOperation>>& held) {
    auto compound = std::make_shared<HSTCompoundOperation>();
    compound->setOperations({held.begin(), held.end()});
    return compound;
}

std::string describeAsync(int index, const HSTErrorRef& error, std::size_t counted,
                          bool onCounting) {
    return "async " + std::to_string(index) + (error ? " error" : " ok") + " counted " +
           std::to_string(counted) + (onCounting ? " on counting" : " elsewhere");
}

bool allEntered(const std::vector<std::shared_ptr<HeldOperation>>& held) {
    return pollUntil([&] {
        for (const auto& op : held) {
            if (!op->entered) return false;
        }
        return true;
    });
}

TEST(HSTCompoundOperationTest, FinishesOnceAfterTheLastSubOperationWithTheGatheredErrors) {
    const auto e1 = HSTError::make("HSTNetworkError", 1, "first");
    const auto e2 = HSTError::make("HSTNetworkError", 2, "second");
    struct Case {
        const char* what;
        // The error each sub-operation finishes with, in the order they are finished.
        std::vector<HSTErrorRef> finishes;
        std::vector<HSTErrorRef> expectedErrors;
        std::uint64_t expectedCompleted;
    };
    const std::vector<Case> cases = {
        {"all succeed", {nullptr, nullptr, nullptr}, {}, 3},
        // Finished in the order 2, 0, 1: the errors come in completion order.
        {"two of three fail", {e2, nullptr, e1}, {e2, e1}, 1},
        {"all fail", {e1, e2, e1}, {e1, e2, e1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = makeHeld(3);
        auto compound = makeCompound(held);
        const auto outcomeHeld = Outcome::attachedTo(*compound);
        Outcome& outcome = *outcomeHeld;
        platform::OperationQueue queue;
        queue.addOperation(compound);
        ASSERT_TRUE(allEntered(held));

        const std::vector<int> order = {2, 0, 1};
        for (std::size_t i = 0; i < order.size(); ++i) {
            held[order[i]]->finishWithError(c.finishes[i]);
            if (i + 1 < order.size()) {
                // Not finished before the last one, whatever the earlier ones brought.
                ASSERT_TRUE(pollUntil([&] { return held[order[i]]->isFinished(); }));
                EXPECT_EQ(outcome.deliveryCount(), 0u);
            }
        }
        ASSERT_TRUE(compound->waitUntilFinished(5000ms));
        ASSERT_EQ(outcome.deliveryCount(), 1u);
        const HSTErrorRef delivered = outcome.deliveries[0];
        EXPECT_EQ(compound->completedOperations(), c.expectedCompleted);
        EXPECT_EQ(compound->errors(), c.expectedErrors);
        if (c.expectedErrors.empty()) {
            EXPECT_EQ(delivered, nullptr);
        } else {
            ASSERT_NE(delivered, nullptr);
            EXPECT_EQ(delivered->domain, "com.kitvendor.HSTCompoundOperation.error");
            EXPECT_EQ(delivered->code, 4294967293);
            EXPECT_EQ(delivered->underlyingErrors, c.expectedErrors);
        }
        EXPECT_EQ(outcome.finishedAnnouncements, 1);
    }
}

TEST(HSTCompoundOperationTest, AnEmptyListFinishesAtOnceWithoutAnError) {
    auto compound = std::make_shared<HSTCompoundOperation>();
    const auto outcomeHeld = Outcome::attachedTo(*compound);
    Outcome& outcome = *outcomeHeld;
    platform::OperationQueue queue;
    queue.addOperation(compound);
    ASSERT_TRUE(compound->waitUntilFinished(5000ms));
    ASSERT_EQ(outcome.deliveryCount(), 1u);
    EXPECT_EQ(outcome.deliveries[0], nullptr);
}

TEST(HSTCompoundOperationTest, TheSubOperationsOwnBlocksRunFirstOnTheCountingQueue) {
    auto held = makeHeld(2);
    auto compound = makeCompound(held);
    // Held by the blocks as well: they may run after a test that gave up waiting has ended. They
    // reach the compound through a weak pointer, as it holds the sub-operations that hold them.
    struct Record {
        std::mutex mutex;
        std::vector<std::string> seen;
    };
    const auto record = std::make_shared<Record>();
    std::mutex& mutex = record->mutex;
    std::vector<std::string>& seen = record->seen;
    const std::weak_ptr<HSTCompoundOperation> weakCompound = compound;
    const auto error = HSTError::make("HSTNetworkError", 7);
    for (int i = 0; i < 2; ++i) {
        held[i]->setAsyncCompletion([record, weakCompound, i](const HSTErrorRef& e) {
            const auto owner = weakCompound.lock();
            if (!owner) return;  // the test has ended
            // Not yet counted: the compound's bookkeeping of this one comes after.
            const auto counted = owner->completedOperations() + owner->errors().size();
            std::lock_guard<std::mutex> lock(record->mutex);
            record->seen.push_back(
                describeAsync(i, e, counted, owner->countingQueue()->isCurrent()));
        });
        held[i]->setCompletionBlock([record, weakCompound, i] {
            const auto owner = weakCompound.lock();
            if (!owner) return;  // the test has ended
            std::lock_guard<std::mutex> lock(record->mutex);
            record->seen.push_back(
                "block " + std::to_string(i) +
                (owner->countingQueue()->isCurrent() ? " on counting" : " elsewhere"));
        });
    }
    const auto outcomeHeld = Outcome::attachedTo(*compound);
    Outcome& outcome = *outcomeHeld;
    platform::OperationQueue queue;
    queue.addOperation(compound);
    ASSERT_TRUE(allEntered(held));
    held[0]->finishWithError(nullptr);
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 2;
    }));
    held[1]->finishWithError(error);
    ASSERT_TRUE(compound->waitUntilFinished(5000ms));
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 4;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "async 0 ok counted 0 on counting", "block 0 on counting",
                        "async 1 error counted 1 on counting", "block 1 on counting"}));
    ASSERT_EQ(outcome.deliveryCount(), 1u);
    ASSERT_NE(outcome.deliveries[0], nullptr);
    EXPECT_EQ(outcome.deliveries[0]->underlyingErrors, std::vector<HSTErrorRef>{error});
}

TEST(HSTCompoundOperationTest, CancellingTwiceDeliversTheCancellationOnceAndFinishesOnce) {
    struct Case {
        const char* name;
        const char* expectedDescription;
    };
    for (const Case& c : {Case{"", "(null) cancelled"}, Case{"upload", "upload cancelled"}}) {
        SCOPED_TRACE(c.expectedDescription);
        auto held = makeHeld(3);
        auto compound = makeCompound(held);
        compound->setName(c.name);
        const auto outcomeHeld = Outcome::attachedTo(*compound);
        Outcome& outcome = *outcomeHeld;
        platform::OperationQueue queue;
        queue.addOperation(compound);
        ASSERT_TRUE(allEntered(held));
        held[0]->finishWithError(nullptr);

        compound->cancel();
        compound->cancel();
        // The held ones were told to stop; they end as they were told, one after another.
        for (int i = 1; i < 3; ++i) {
            EXPECT_TRUE(held[i]->isCancelled());
            held[i]->finishWithError(nullptr);
        }
        compound->cancel();
        ASSERT_TRUE(compound->waitUntilFinished(5000ms));
        ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(5000ms));
        ASSERT_TRUE(held[2]->waitUntilFinished(5000ms));
        // Let every completion block of the sub-operations have its attempt.
        compound->countingQueue()->sync([] {});
        ASSERT_TRUE(pollUntil([&] { return outcome.deliveryCount() >= 1; }));
        ASSERT_EQ(outcome.deliveryCount(), 1u);
        ASSERT_NE(outcome.deliveries[0], nullptr);
        EXPECT_EQ(outcome.deliveries[0]->code, 4294967294);
        EXPECT_EQ(outcome.deliveries[0]->localizedDescription, c.expectedDescription);
        EXPECT_EQ(outcome.finishedAnnouncements, 1);
    }
}

TEST(HSTCompoundOperationTest, CancelledBeforeItStartsCancelsEverySubOperationWithoutRunningThem) {
    auto held = makeHeld(2);
    auto compound = makeCompound(held);
    const auto outcomeHeld = Outcome::attachedTo(*compound);
    Outcome& outcome = *outcomeHeld;
    compound->cancel();
    for (const auto& op : held) {
        EXPECT_TRUE(op->isCancelled());
        ASSERT_TRUE(op->waitUntilFinished(5000ms));
        EXPECT_FALSE(op->entered);
    }
    platform::OperationQueue queue;
    queue.addOperation(compound);
    ASSERT_TRUE(compound->waitUntilFinished(5000ms));
    // Finished by the base start without any delivery, and the sub-operations ran only once.
    EXPECT_EQ(outcome.deliveryCount(), 0u);
    EXPECT_EQ(outcome.finishedAnnouncements, 1);
    EXPECT_EQ(compound->completedOperations(), 0u);
}

}  // namespace
