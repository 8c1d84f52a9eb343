// The application's scheduling seam: the Qt scheduler the application runs on, and the
// hand-moved clock the other tests drive it with.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "core/MRQtScheduler.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;

// Qt timers need an application object, so one is made once for the suite and kept. The static
// argc and argv outlive it, as QCoreApplication requires.
class QtSchedulerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "orvane-scheduler-test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    }
};

TEST_F(QtSchedulerTest, OneShotWorkRunsOnceInTheOrderOfItsMoments) {
    MRQtScheduler scheduler;
    std::vector<std::string> ran;
    // The 40 ms job is added first, but the 0 ms job runs first: order follows due time, not the
    // order of adding.
    scheduler.after(40ms, [&] { ran.push_back("later"); });
    scheduler.after(0ms, [&] { ran.push_back("sooner"); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return ran.size() == 2; }));
    // Spinning on after both have run shows that neither runs a second time.
    testsupport::spin(100ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"sooner", "later"}));
}

TEST_F(QtSchedulerTest, OneShotWorkDoesNotOutliveItsScheduler) {
    bool ran = false;
    {
        MRQtScheduler scheduler;
        // Destroying the scheduler before the 10 ms pass cancels its pending work.
        scheduler.after(10ms, [&] { ran = true; });
    }
    testsupport::spin(100ms);
    EXPECT_FALSE(ran);
}

TEST_F(QtSchedulerTest, RepeatingWorkStopsWhenInvalidated) {
    MRQtScheduler scheduler;
    int ticks = 0;
    std::unique_ptr<MRScheduledTimer> timer;
    timer = scheduler.every(5ms, [&] {
        // Invalidating from inside the callback stops further ticks and turns isValid false.
        if (++ticks == 2) timer->invalidate();
    });
    EXPECT_TRUE(timer->isValid());
    ASSERT_TRUE(testsupport::waitUntil([&] { return ticks == 2; }));
    EXPECT_FALSE(timer->isValid());
    testsupport::spin(50ms);
    EXPECT_EQ(ticks, 2);
}

TEST_F(QtSchedulerTest, RepeatingWorkTicksInsideANestedLoopAndSurvivesItsOwnDestruction) {
    // A modal alert runs a nested event loop: the timer must keep ticking inside it.
    std::unique_ptr<MRScheduledTimer> timer;
    int ticks = 0;
    QEventLoop modal;
    // The shared scheduler's timer must keep firing while modal's nested exec runs.
    timer = MRQtScheduler::shared().every(5ms, [&] {
        if (++ticks == 3) {
            timer.reset();  // destroyed from inside its own tick
            modal.quit();
        }
    });
    QTimer::singleShot(5000, &modal, &QEventLoop::quit);  // bound in time
    modal.exec();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(timer, nullptr);
    testsupport::spin(50ms);
    EXPECT_EQ(ticks, 3);
}

TEST(FakeSchedulerTest, AdvancingRunsDueWorkInTimeOrderAndRepeatsOncePerInterval) {
    testsupport::FakeScheduler clock;
    std::vector<std::string> ran;
    auto note = [&](const char* what) {
        ran.push_back(what + std::string("@") + std::to_string(clock.now().count()));
    };
    clock.after(30ms, [&] { note("once"); });
    auto repeating = clock.every(20ms, [&] { note("tick"); });
    clock.after(20ms, [&] { note("tie"); });  // same moment as a tick: runs after it

    clock.advance(19ms);
    EXPECT_TRUE(ran.empty());
    // Advancing 41 ms from 19 ms reaches 60 ms: a tick at 20, the tie at 20 right after it because
    // it was added later, once at 30, then ticks at 40 and 60. now() reads each job's own moment,
    // not the end of the advance.
    clock.advance(41ms);
    EXPECT_EQ(ran,
              (std::vector<std::string>{"tick@20", "tie@20", "once@30", "tick@40", "tick@60"}));
    EXPECT_EQ(clock.now(), 60ms);
    EXPECT_EQ(clock.pendingOneShots(), 0u);

    // Dropping the handle stops the repeats; the fake still lists the registration with its
    // interval, but no longer as live.
    repeating.reset();
    ran.clear();
    clock.advance(100ms);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(clock.liveRepeatingTimers(), 0u);
    ASSERT_EQ(clock.repeating().size(), 1u);
    EXPECT_EQ(clock.repeating()[0].interval, 20ms);
}

TEST(FakeSchedulerTest, WorkMayStopItsOwnTimerAndScheduleMore) {
    testsupport::FakeScheduler clock;
    std::unique_ptr<MRScheduledTimer> timer;
    int ticks = 0;
    bool followUp = false;
    // Ticks come at 10, 20 and 30 ms. The third drops the timer and schedules a follow-up for 35
    // ms, which the same one-second advance runs.
    timer = clock.every(10ms, [&] {
        if (++ticks < 3) return;
        timer.reset();
        clock.after(5ms, [&] { followUp = true; });
    });
    clock.advance(1s);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(followUp) << "work scheduled during an advance runs within it when due";
}

}  // namespace
