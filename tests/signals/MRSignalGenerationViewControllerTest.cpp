/*
 * Exercises the signal-generation panel on its own. A recording delegate counts the start and stop
 * callbacks, and the rig's fake clock stands in for the one-second countdown timer. A session
 * starts only on a click with a band selected and the main screen marked on. A second click, or
 * the end of the 1800-second count, stops it, while pause and resume freeze the count and continue
 * it with a new timer. The progress bar's integer width formula is checked separately.
 */
#include <gtest/gtest.h>

#include "signals/MRSignalGenerationViewController.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/MouseEvents.h"

namespace {

using testsupport::clickMouse;
using namespace std::chrono_literals;

// Only counts calls, so a test can check that each callback fires once per start or stop.
struct RecordingDelegate final : MRSignalGenerationViewControllerDelegate {
    int started = 0;
    int stopped = 0;
    void ovSignalGenerationStarted(MRSignalGenerationViewController*) override { ++started; }
    void ovSignalGenerationStopped(MRSignalGenerationViewController*) override { ++stopped; }
};

class SessionTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel = std::make_unique<MRSignalGenerationViewController>(rig.selection, &rig.clock);
        panel->resize(300, 90);
        panel->delegate = &delegate;
        panel->isMainScreenON = true;
    }
    // Band 3 at 60 dBr on the left; any selected band lets a click start a session.
    void selectABand() { rig.selection.recordSliderMovement(3, 60, true); }
    // Lets n seconds of the session's countdown pass.
    void tick(int n = 1) {
        // Exactly one live timer must exist before the clock moves, so a tick cannot silently do
        // nothing.
        ASSERT_EQ(rig.clock.liveRepeatingTimers(), 1u);
        rig.clock.advance(n * 1s);
    }
    QString text() const { return panel->sgTimerTxt()->text(); }

    testsupport::ListeningTestRig rig;
    RecordingDelegate delegate;
    std::unique_ptr<MRSignalGenerationViewController> panel;
};

TEST_F(SessionTimerTest, ClickStartsOnlyWithABandSelectedAndTheMainScreenOn) {
    clickMouse(panel.get(), {10, 10});
    EXPECT_FALSE(panel->isSignalGenOn()) << "no band selected";
    selectABand();
    panel->isMainScreenON = false;
    clickMouse(panel.get(), {10, 10});
    EXPECT_FALSE(panel->isSignalGenOn()) << "main screen covered";
    EXPECT_EQ(delegate.started, 0);
    // No repeating timer was ever created, not merely stopped.
    EXPECT_TRUE(rig.clock.repeating().empty());
    EXPECT_EQ(panel->containerView()->borderColor().alpha(), 0);

    panel->isMainScreenON = true;
    clickMouse(panel.get(), {10, 10});
    EXPECT_TRUE(panel->isSignalGenOn());
    EXPECT_EQ(delegate.started, 1);
    EXPECT_EQ(panel->sgTimerCount(), 1800);
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 1u);
    // A one-second interval, so 1800 ticks make the 30-minute session.
    EXPECT_EQ(rig.clock.repeating()[0].interval, 1000ms);
    EXPECT_FALSE(panel->signGenOnView()->isHidden());
    EXPECT_TRUE(panel->signGenOffView()->isHidden());

    clickMouse(panel.get(), {10, 10});  // a click on a running session stops it
    EXPECT_FALSE(panel->isSignalGenOn());
    EXPECT_EQ(delegate.stopped, 1);
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 0u);
    EXPECT_EQ(text(), "30 : 00");
}

TEST_F(SessionTimerTest, FullSessionCountsDown1800TicksWithoutWaiting) {
    selectABand();
    panel->progressBar()->resize(300, 10);
    clickMouse(panel.get(), {10, 10});
    EXPECT_EQ(text(), "30 : 00") << "the first second keeps the idle text";

    tick();
    EXPECT_EQ(text(), "29 : 59");
    // The width is 300 × remaining / 1800 in integers: 300 × 1799 / 1800 = 299.
    EXPECT_EQ(panel->progressBar()->sliderWidth(), 299);
    tick(899);
    EXPECT_EQ(text(), "15 : 00");
    // After 900 ticks, 900 seconds remain: 300 × 900 / 1800 = 150.
    EXPECT_EQ(panel->progressBar()->sliderWidth(), 150);
    tick(899);
    EXPECT_EQ(panel->sgTimerCount(), 1);
    EXPECT_EQ(text(), "00 : 01");
    // 300 × 1 / 1800 rounds down to 0 while one second is still left.
    EXPECT_EQ(panel->progressBar()->sliderWidth(), 0);
    EXPECT_EQ(delegate.stopped, 0);

    tick();  // the 1800th tick ends the session
    EXPECT_FALSE(panel->isSignalGenOn());
    EXPECT_EQ(text(), "30 : 00");
    EXPECT_EQ(delegate.stopped, 1);
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 0u);
    // Ten more seconds after the end must not report a second stop.
    rig.clock.advance(10s);
    EXPECT_EQ(delegate.stopped, 1) << "told exactly once";

    // The next session's first second shows the idle text and the empty bar of the last one.
    clickMouse(panel.get(), {10, 10});
    EXPECT_EQ(text(), "30 : 00");
    // The bar keeps the width of the last count until the new session's first tick.
    EXPECT_EQ(panel->progressBar()->sliderWidth(), 0);
}

TEST(SessionProgressBarTest, WidthIsRemainingShareInIntegerArithmetic) {
    testsupport::ensureQtApplication();
    MRSignalGenProgressBar bar;
    bar.resize(300, 10);
    // Before any setTimerValue call, the bar is drawn at its full width.
    EXPECT_EQ(bar.sliderWidth(), 300) << "full until the first value";
    // Each pair is a count and its expected width; 7 gives 2100 / 1800 = 1 and 5 gives 1500 / 1800
    // = 0, so the bar empties before the count does.
    const std::pair<std::int64_t, int> cases[] = {{1800, 300}, {1799, 299}, {900, 150}, {7, 1},
                                                  {5, 0},      {1, 0},      {0, 0}};
    for (auto [value, width] : cases) {
        bar.setTimerValue(value);
        EXPECT_EQ(bar.sliderWidth(), width) << value;
    }
}

TEST_F(SessionTimerTest, PauseFreezesAndResumeContinuesWithOneNewTimer) {
    // Both calls on a panel that never started do nothing and create no timer.
    panel->pauseSignalGeneration();
    panel->resumeSignalGeneration();
    EXPECT_FALSE(panel->isPaused()) << "nothing to pause or resume before a start";
    EXPECT_TRUE(rig.clock.repeating().empty());

    selectABand();
    clickMouse(panel.get(), {10, 10});
    tick(10);
    panel->pauseSignalGeneration();
    EXPECT_EQ(panel->state(), MROVSignalGenerationTimerStates::Pause);
    EXPECT_FALSE(panel->hasTimer());
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 0u);
    panel->pauseSignalGeneration();  // already paused
    EXPECT_EQ(text(), "29 : 50");

    panel->resumeSignalGeneration();
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 1u);
    // The cancelled first timer stays in the clock's list, so the list grows to two while only one
    // timer is live.
    EXPECT_EQ(rig.clock.repeating().size(), 2u);
    panel->resumeSignalGeneration();  // not paused: no second timer
    EXPECT_EQ(rig.clock.repeating().size(), 2u);
    tick();
    EXPECT_EQ(text(), "29 : 49") << "the count continues";

    // Stopping a paused session leaves it unpaused, so the next one pauses normally.
    panel->pauseSignalGeneration();
    clickMouse(panel.get(), {10, 10});
    EXPECT_FALSE(panel->isPaused());
    EXPECT_EQ(panel->state(), MROVSignalGenerationTimerStates::Stop);
    clickMouse(panel.get(), {10, 10});
    panel->pauseSignalGeneration();
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 0u);
    panel->resumeSignalGeneration();
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 1u);
    // The new session has not ticked yet, so the count is still the full 1800.
    EXPECT_EQ(panel->sgTimerCount(), 1800);
}

TEST_F(SessionTimerTest, HoverMarksAnIdlePanelWithABandOnly) {
    testsupport::enterMouse(panel.get(), {10, 10});
    EXPECT_EQ(panel->containerView()->borderColor().alpha(), 0) << "no band selected";
    selectABand();
    testsupport::enterMouse(panel.get(), {10, 10});
    EXPECT_EQ(panel->containerView()->borderColor(), QColor(Qt::white));
    EXPECT_EQ(panel->cursor().shape(), Qt::PointingHandCursor);
    testsupport::leaveMouse(panel.get());
    EXPECT_EQ(panel->containerView()->borderColor().alpha(), 0);
    EXPECT_EQ(panel->cursor().shape(), Qt::ArrowCursor);
    clickMouse(panel.get(), {10, 10});
    testsupport::enterMouse(panel.get(), {10, 10});
    EXPECT_EQ(panel->containerView()->borderColor().alpha(), 0) << "running: hand, no border";
    EXPECT_EQ(panel->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(SessionTimerTest, CountdownGoesOnWhileTheMainScreenIsCovered) {
    selectABand();
    clickMouse(panel.get(), {10, 10});
    panel->isMainScreenON = false;  // an alert or sheet is open
    tick(60);
    // 60 ticks from 1800 leave 1740 seconds, exactly 29 minutes.
    EXPECT_EQ(text(), "29 : 00");
    clickMouse(panel.get(), {10, 10});
    EXPECT_TRUE(panel->isSignalGenOn()) << "clicks are ignored meanwhile";
}

}  // namespace
