/*
 * Drives the wave animation widget with a fake scheduler, so ticks happen only when the test
 * advances the clock. A frame changes on each 20 ms tick. The left side counts up from 0 to 53 and
 * wraps to 0. The right side counts down from 53 to 1 and wraps to 53. The fixture builds the
 * widget hidden with the fake clock injected. frames(n) advances n ticks and collects the frame
 * shown after each one. Other tests check where the image view sits for each side, that stopping
 * hides the view and cancels the repeating timer, and that each frame's pixmap is decoded only
 * once.
 */
#include <gtest/gtest.h>

#include <map>

#include "signals/MRLeftRightWaves.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/QtTestApplication.h"

namespace {

using namespace std::chrono_literals;

class WavesTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ensureQtApplication();
        // The fake clock is injected, so the widget's repeating timer registers on the scheduler
        // and never runs on real time.
        waves = std::make_unique<MRLeftRightWaves>(nullptr, &clock);
        waves->resize(344, 300);
        // The widget starts hidden, so the first test can see that starting the waves shows it.
        waves->setHidden(true);
    }
    // Runs n ticks and answers the frames shown, in order.
    std::vector<int> frames(int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) {
            // Each call advances by exactly the 20 ms interval that the first test checks, so each
            // step is one frame.
            clock.advance(20ms);
            out.push_back(waves->lastShownFrame());
        }
        return out;
    }
    testsupport::FakeScheduler clock;
    std::unique_ptr<MRLeftRightWaves> waves;
};

TEST_F(WavesTest, LeftSideRunsFramesUpwardsFiftyFourPerCycle) {
    waves->startWavesWithActivateLeft(true);
    EXPECT_FALSE(waves->isHidden());
    // The test reads the first registered repeating timer, which is the one the start call
    // created.
    EXPECT_EQ(clock.repeating()[0].interval, 20ms);
    // Fifty-five ticks cover frames 0 to 53 and then one more tick, which shows the wrap back to
    // 0.
    const auto shown = frames(55);
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown[53], 53);
    EXPECT_EQ(shown[54], 0);
    for (int i = 0; i < 54; ++i) EXPECT_EQ(shown[static_cast<size_t>(i)], i);
    EXPECT_FALSE(waves->wavesView()->pixmap().isNull()) << "frame images are compiled in";
}

TEST_F(WavesTest, RightSideRunsFramesDownwardsSkippingFrameZero) {
    waves->startWavesWithActivateLeft(false);
    // Frames 53 down to 1 take 53 ticks. The fifty-fourth tick shows the wrap back to 53, not to
    // 0.
    const auto shown = frames(54);
    EXPECT_EQ(shown.front(), 53);
    EXPECT_EQ(shown[52], 1);
    EXPECT_EQ(shown[53], 53);
    for (int f : shown) EXPECT_NE(f, 0);
}

TEST_F(WavesTest, ImageViewSitsBesideTheActiveEar) {
    waves->startWavesWithActivateLeft(true);
    // The 256-wide view in a 344-wide widget sits at x = -8 on the left. On the right it sits at x
    // = 88, since 88 + 256 = 344, which puts it flush with the right edge.
    EXPECT_EQ(waves->wavesFrameFromBottom(), QRect(-8, 22, 256, 256));
    frames(10);
    waves->startWavesWithActivateLeft(false);  // moving sides restarts from the right's first
    EXPECT_EQ(waves->wavesFrameFromBottom(), QRect(88, 22, 256, 256));
    EXPECT_EQ(frames(1).front(), 53);
}

TEST_F(WavesTest, StopHidesOnceAndStartBeginsAgain) {
    waves->startWavesWithActivateLeft(true);
    frames(5);
    waves->stopWaves();
    EXPECT_TRUE(waves->isHidden());
    EXPECT_FALSE(waves->isActive());
    waves->setHidden(false);
    // The view was shown by hand in the line above, so a second stop that still hid it would fail
    // the next check.
    waves->stopWaves();  // not running: does nothing, so the view stays as it is
    EXPECT_FALSE(waves->isHidden());
    const int shown = waves->lastShownFrame();
    clock.advance(1s);
    EXPECT_EQ(waves->lastShownFrame(), shown) << "nothing animates while stopped";
    // Stopping must remove the repeating timer, not just stop drawing.
    EXPECT_EQ(clock.liveRepeatingTimers(), 0u);
    waves->startWavesWithActivateLeft(true);
    EXPECT_EQ(frames(1).front(), 0);
}

TEST_F(WavesTest, EachFrameIsDecodedOnceHoweverLongTheWavesRun) {
    // A frame decoded again shows as a new pixmap (a new cache key); the fifty-four frames do
    // not fit Qt's pixmap cache, so without the view keeping them every cycle decodes again.
    std::map<int, qint64> firstKey;
    for (bool left : {true, false}) {
        waves->startWavesWithActivateLeft(left);
        // Four full cycles per side, so any frame decoded again on a later cycle would show up.
        for (int tick = 0; tick < 4 * MRLeftRightWaves::kFrameCount; ++tick) {
            clock.advance(20ms);
            const qint64 key = waves->wavesView()->pixmap().cacheKey();
            // emplace keeps the first key seen for a frame. A later tick that shows the same frame
            // with a different key fails the check below.
            const auto seen = firstKey.emplace(waves->lastShownFrame(), key).first;
            EXPECT_EQ(seen->second, key) << "frame " << seen->first << " decoded again";
        }
    }
    // The two sides together cover all 54 frames: the left supplies 0 and the right shows only 1
    // to 53.
    EXPECT_EQ(firstKey.size(), size_t(MRLeftRightWaves::kFrameCount));
}

}  // namespace
