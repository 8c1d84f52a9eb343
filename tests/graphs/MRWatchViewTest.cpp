/*
 * Tests a watch view driven by a scheduler the test controls. showActiveWatch(true) shows the view
 * and starts one 1-second repeating timer. Each tick moves the needle through indices 0 to 6 and
 * back again, and showActiveWatch(false) stops the timer, hides the view and resets the needle.
 * The tests also check where each needle's path points and that painting draws only the current
 * needle.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "graphs/MRWatchView.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/QtTestApplication.h"

namespace {

using namespace std::chrono_literals;

class WatchViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ensureQtApplication();
        // Built on the test's scheduler, so ticks happen only when clock.advance is called.
        view = std::make_unique<MRWatchView>(nullptr, &clock);
        view->resize(200, 80);
        // Starts hidden, so the tests can check that showActiveWatch reveals the view.
        view->setHidden(true);
    }
    testsupport::FakeScheduler clock;
    std::unique_ptr<MRWatchView> view;
};

TEST_F(WatchViewTest, NeedleSweepsLeftToRightAndBackOncePerTick) {
    view->showActiveWatch(true);
    EXPECT_TRUE(view->isWatchActive());
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(view->visibleDial(), -1) << "no needle during the first second";
    ASSERT_EQ(clock.repeating().size(), 1u);
    EXPECT_EQ(clock.repeating()[0].interval, 1000ms);

    // The needle bounces between the ends without repeating them: 6 is followed by 5, and 0 by 1.
    const int expected[] = {0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    for (int want : expected) {
        clock.advance(1s);
        EXPECT_EQ(view->clockIndex(), want);
        EXPECT_EQ(view->visibleDial(), want);
    }
}

TEST_F(WatchViewTest, RepeatedStartsAndStopsKeepOneTimer) {
    view->showActiveWatch(true);
    view->showActiveWatch(true);
    EXPECT_EQ(clock.liveRepeatingTimers(), 1u);
    EXPECT_EQ(clock.repeating().size(), 1u);
    // Eight ticks run 0 to 6 and then reach 5.
    clock.advance(8s);  // now moving back from 6 to 5
    EXPECT_TRUE(view->isClockBack());

    view->showActiveWatch(false);
    view->showActiveWatch(false);
    EXPECT_EQ(clock.liveRepeatingTimers(), 0u);
    EXPECT_TRUE(view->isHidden());
    EXPECT_EQ(view->visibleDial(), -1);
    EXPECT_FALSE(view->isClockBack());

    view->showActiveWatch(true);  // begins again at no needle, then 0 moving forward
    EXPECT_EQ(view->visibleDial(), -1);
    // Two ticks go from no needle to 0, then to 1.
    clock.advance(2s);
    EXPECT_EQ(view->clockIndex(), 1);
    EXPECT_FALSE(view->isClockBack());
}

TEST_F(WatchViewTest, HideViewKeepsTheNeedleRunning) {
    view->showActiveWatch(true);
    // Hides the view but leaves the timer running: three ticks still reach index 2.
    view->hideView();
    clock.advance(3s);
    EXPECT_EQ(view->clockIndex(), 2);
    view->showActiveWatch(true);  // already active: stays hidden
    EXPECT_TRUE(view->isHidden());
    view->showActiveWatch(false);
    // Only a stop followed by a start makes the view visible again.
    view->showActiveWatch(true);
    EXPECT_FALSE(view->isHidden());
}

TEST_F(WatchViewTest, NeedlesPointAtTheTickMarks) {
    // The long end of the needle (111, 67) turned about (149, 66).
    struct Case {
        int dial;
        QPointF near;
    };
    // Each expected point must lie within 2 pixels of the needle path's bounding box.
    const Case cases[] = {{0, {111, 67}}, {3, {148, 28}}, {6, {187, 65}}};
    for (const auto& c : cases) {
        const QRectF box = view->dialPath(c.dial).boundingRect();
        EXPECT_TRUE(box.adjusted(-2, -2, 2, 2).contains(c.near))
            << "dial " << c.dial << " box " << box.x() << "," << box.y();
    }
    // Dial 4 (90 degrees) points up through tick mark 3.
    EXPECT_LT(view->dialPath(3).boundingRect().top(), 30);
}

TEST_F(WatchViewTest, PaintingManyTimesShowsExactlyOneNeedle) {
    view->showActiveWatch(true);
    clock.advance(1s);  // needle 0, pointing left
    QImage image(200, 80, QImage::Format_ARGB32);
    // The image is refilled before every pass, so only the last render counts. Five paints in a
    // row must still show only the current needle.
    for (int pass = 0; pass < 5; ++pass) {
        image.fill(Qt::darkBlue);
        view->render(&image);
    }
    auto isWhite = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return c.red() > 200 && c.green() > 200 && c.blue() > 200;
    };
    EXPECT_TRUE(isWhite(125, 66)) << "needle 0 drawn";
    EXPECT_TRUE(isWhite(148, 20)) << "tick mark 3 drawn";
    EXPECT_FALSE(isWhite(148, 45)) << "needle 3 not drawn";
    // The hub is painted black at the pivot, on top of the needle.
    EXPECT_EQ(image.pixelColor(149, 66), QColor(Qt::black)) << "hub over the needle";

    clock.advance(3s);  // needle 3, pointing up
    image.fill(Qt::darkBlue);
    view->render(&image);
    EXPECT_TRUE(isWhite(148, 45));
    EXPECT_FALSE(isWhite(125, 66)) << "earlier needle gone after redraw";
}

}  // namespace
