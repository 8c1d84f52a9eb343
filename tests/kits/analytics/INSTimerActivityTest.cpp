// The analytics kit's repeating timer and its process activities.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "kits/analytics/INSActivity.h"
#include "kits/analytics/INSActivityOperation.h"
#include "kits/analytics/INSTimer.h"
#include "platform/runtime/OperationQueue.h"
#include "tests/support/FakeClock.h"

namespace {

using testsupport::ScopedFakeClock;

std::shared_ptr<platform::OperationQueue> serialQueue(const char* name) {
    auto queue = std::make_shared<platform::OperationQueue>(name);
    queue->setMaxConcurrentOperationCount(1);
    return queue;
}

// Fires one full interval after it is made, then every interval, always on the given queue;
// once released it never fires again, however far time moves.
TEST(INSTimerTest, FiresOnItsQueueUntilReleased) {
    ScopedFakeClock time;
    auto queue = serialQueue("timer-test");
    // Held by the firing as well: one queued when a test gave up waiting runs after it ended.
    struct Counts {
        std::atomic<int> firings{0};
        std::atomic<int> offQueue{0};
    };
    auto counts = std::make_shared<Counts>();
    std::atomic<int>& firings = counts->firings;
    std::atomic<int>& offQueue = counts->offQueue;
    auto timer = std::make_unique<INSTimer>(
        60.0, queue, "io.insights.TimedEventsFlush", [counts, on = queue.get()] {
            if (platform::OperationQueue::current() != on) ++counts->offQueue;
            ++counts->firings;
        });
    EXPECT_DOUBLE_EQ(timer->tolerance(), 6.0);
    EXPECT_EQ(timer->timerIdentifier(), "io.insights.TimedEventsFlush");
    // Each firing is armed with the tolerance as its leeway.
    ASSERT_EQ(time.clock->leeways().size(), 1u);
    EXPECT_EQ(time.clock->leeways()[0], std::chrono::seconds(6));

    auto settle = [&] {
        ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
    };
    time.clock->advance(std::chrono::seconds(59));
    settle();
    EXPECT_EQ(firings.load(), 0);
    time.clock->advance(std::chrono::seconds(1));
    settle();
    EXPECT_EQ(firings.load(), 1);
    time.clock->advance(std::chrono::seconds(120));
    settle();
    EXPECT_EQ(firings.load(), 3);
    for (auto leeway : time.clock->leeways()) EXPECT_EQ(leeway, std::chrono::seconds(6));

    timer.reset();
    time.clock->advance(std::chrono::hours(1));
    settle();
    EXPECT_EQ(firings.load(), 3);
    EXPECT_EQ(offQueue.load(), 0);
}

// An interval from a bad setting would make a timer that never pauses: it is refused.
TEST(INSTimerTest, AnIntervalThatIsNotPositiveIsRefused) {
    ScopedFakeClock time;
    auto queue = serialQueue("timer-refused");
    for (double interval : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        std::atomic<int> firings{0};
        INSTimer timer(interval, queue, "t", [&] { ++firings; });
        EXPECT_FALSE(timer.isScheduled()) << interval;
        time.clock->advance(std::chrono::hours(1));
        ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
        EXPECT_EQ(firings.load(), 0) << interval;
    }
    EXPECT_EQ(time.clock->pendingCount(), 0u);
}

struct Record {
    long held = INSActivity::heldActivityCount();
    long sudden = INSActivity::suddenTerminationDisabledCount();
    long automatic = INSActivity::automaticTerminationDisabledCount();
};

TEST(INSActivityTest, HoldsTheTerminationSwitchesItsOptionsNameUntilItEndsOnce) {
    struct Case {
        std::uint64_t options;
        long sudden;
        long automatic;
    };
    const Case cases[] = {
        {0xC000, 1, 1},  // "io.insights.RecordEvent"
        {0xC0FF, 1, 1},  // "io.insights.RotateAndSubmit"
        {0x4000, 1, 0},
        {0x00FF, 0, 0},
    };
    for (const Case& c : cases) {
        Record before;
        auto activity = INSActivity::beginActivity("io.insights.RecordEvent", c.options);
        EXPECT_TRUE(activity->isActive());
        EXPECT_TRUE(activity->processInfoToken().has_value());
        EXPECT_EQ(activity->backgroundTaskIdentifier(), 0u);
        EXPECT_EQ(INSActivity::heldActivityCount(), before.held + 1);
        EXPECT_EQ(INSActivity::suddenTerminationDisabledCount(), before.sudden + c.sudden);
        EXPECT_EQ(INSActivity::automaticTerminationDisabledCount(), before.automatic + c.automatic);

        activity->end();
        activity->end();
        EXPECT_FALSE(activity->isActive());
        EXPECT_FALSE(activity->processInfoToken().has_value());
        activity.reset();  // the destructor ends nothing more
        EXPECT_EQ(INSActivity::heldActivityCount(), before.held) << c.options;
        EXPECT_EQ(INSActivity::suddenTerminationDisabledCount(), before.sudden) << c.options;
        EXPECT_EQ(INSActivity::automaticTerminationDisabledCount(), before.automatic) << c.options;
    }
    Record before;
    { auto forgotten = INSActivity::beginActivity("never ended", 0xC000); }
    EXPECT_EQ(INSActivity::heldActivityCount(), before.held);
    EXPECT_EQ(INSActivity::suddenTerminationDisabledCount(), before.sudden);

    bool ranInside = false;
    INSActivity::performActivity("io.insights.RecordCrashEvent", 0xC000, [&] {
        ranInside = INSActivity::heldActivityCount() == before.held + 1;
    });
    EXPECT_TRUE(ranInside);
    EXPECT_EQ(INSActivity::heldActivityCount(), before.held);
}

// The activity runs from the moment the operation is made, not from when it is queued, and ends
// when the operation runs, or when an operation that never ran is released.
TEST(INSActivityTest, AnOperationHoldsItsActivityFromCreationUntilItRuns) {
    Record before;
    auto queue = serialQueue("activity-test");
    queue->setSuspended(true);
    auto operation = INSActivityOperation::operationByStartingActivityName(
        "io.insights.RotateAndSubmit", 0xC0FF);
    EXPECT_EQ(INSActivity::heldActivityCount(), before.held + 1);
    queue->addOperation(operation);
    EXPECT_EQ(INSActivity::heldActivityCount(), before.held + 1);
    queue->setSuspended(false);
    ASSERT_TRUE(operation->waitUntilFinished(std::chrono::seconds(10)));
    EXPECT_FALSE(operation->activity()->isActive());
    EXPECT_EQ(INSActivity::heldActivityCount(), before.held);
    EXPECT_EQ(INSActivity::automaticTerminationDisabledCount(), before.automatic);

    auto neverQueued = INSActivityOperation::operationByStartingActivityName("kept", 0xC000);
    EXPECT_EQ(INSActivity::suddenTerminationDisabledCount(), before.sudden + 1);
    neverQueued.reset();
    EXPECT_EQ(INSActivity::heldActivityCount(), before.held);
    EXPECT_EQ(INSActivity::suddenTerminationDisabledCount(), before.sudden);
}

}  // namespace
