// The history page's controls on their own: the level bar's geometry and animations, the page
// slider's knob and reporting, the arrow buttons and the bar-area frame.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <functional>
#include <typeinfo>

#include "graphs/MRFirstUsageGraphView.h"
#include "graphs/MRGraphBarTrackingView.h"
#include "graphs/MRGraphVerticalSliderViewController.h"
#include "graphs/MRLeftRightGraphSliderViewController.h"
#include "graphs/MRNextUsageGraphView.h"
#include "graphs/MRNowUsageGraphView.h"
#include "graphs/MRPreviousUsageGraphView.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"

namespace {

using Bar = MRGraphVerticalSliderViewController;

// A bar whose track is 84 units high, so that a level reads directly as a height.
std::unique_ptr<Bar> barWithTrack84() {
    auto bar = std::make_unique<Bar>();
    bar->resize(Bar::kKnobWidth + 4, 84 + Bar::kKnobHeight);
    return bar;
}

class LevelBarTest : public ::testing::Test, public testsupport::WithQtApplication {};

TEST_F(LevelBarTest, ColumnAndKnobFollowTheLevelOnThe84DbrScale) {
    struct Case {
        qint64 dBr;
        double column;
        double knob;
    };
    const Case cases[] = {
        {40, 40.0, 34.0},  // knob at 0.85 of the column
        {4, 4.0, 3.4},     // just above the knob floor
        {3, 3.0, 3.0},     // at the floor the knob stays at the 3 dBr level
        {2, 2.0, 3.0},     {0, 0.0, 3.0}, {84, 84.0, 71.4},  // full scale fills the track
        {120, 84.0, 71.4},  // above full scale: a full column, never taller than the track
        {-5, 0.0, 3.0},     // below zero: an empty column
    };
    auto bar = barWithTrack84();
    ASSERT_DOUBLE_EQ(bar->trackHeight(), 84.0);
    for (const Case& c : cases) {
        for (bool animate : {false, true}) {
            bar->setDBRValue(c.dBr, animate);
            EXPECT_DOUBLE_EQ(bar->columnHeight(), c.column) << c.dBr << " animate " << animate;
            EXPECT_DOUBLE_EQ(bar->knobOrigin(), c.knob) << c.dBr << " animate " << animate;
            EXPECT_LE(bar->columnHeight(), bar->trackHeight());
        }
    }
}

TEST_F(LevelBarTest, ProportionsHoldOnATallerTrack) {
    auto bar = std::make_unique<Bar>();
    bar->resize(30, 168 + Bar::kKnobHeight);
    bar->show();
    bar->setDBRValue(42, false);
    EXPECT_DOUBLE_EQ(bar->columnHeight(), 84.0);
    EXPECT_DOUBLE_EQ(bar->knobOrigin(), 71.4);
    // A new size keeps the level's proportion.
    bar->resize(30, 84 + Bar::kKnobHeight);
    EXPECT_DOUBLE_EQ(bar->columnHeight(), 42.0);
}

TEST_F(LevelBarTest, KnobMovesAreAnimatedOnlyAboveTheFloorAndOneAtATime) {
    auto bar = barWithTrack84();
    bar->setDBRValue(40, false);
    EXPECT_FALSE(bar->hasKnobAnimation());

    // Two animated moves in a row: one move attached, starting where the first put the knob.
    bar->setDBRValue(40, true);
    bar->setDBRValue(60, true);
    ASSERT_TRUE(bar->hasKnobAnimation());
    EXPECT_DOUBLE_EQ(bar->knobAnimationFrom(), 34.0);
    EXPECT_DOUBLE_EQ(bar->knobAnimationTo(), 51.0);

    // At or below the floor the knob jumps and the earlier move stays attached.
    bar->setDBRValue(2, true);
    EXPECT_TRUE(bar->hasKnobAnimation());
    EXPECT_DOUBLE_EQ(bar->knobOrigin(), 3.0);

    // A still move above the floor removes it.
    bar->setDBRValue(50, false);
    EXPECT_FALSE(bar->hasKnobAnimation());
    EXPECT_DOUBLE_EQ(bar->drawnKnobOrigin(), 42.5);
}

TEST_F(LevelBarTest, MarkerIsHiddenAtFirstAndFlashesWhileShown) {
    auto bar = barWithTrack84();
    EXPECT_TRUE(bar->isBlinkerHidden());
    EXPECT_FALSE(bar->isFlashRunning());
    bar->setBlinkerHidden(false);
    EXPECT_TRUE(bar->isFlashRunning());
    EXPECT_EQ(bar->blinkerRect(), QRectF(0, 10, Bar::kKnobWidth - 3, 5));
    bar->setBlinkerHidden(true);
    EXPECT_FALSE(bar->isFlashRunning());
}

struct SliderMoves : MRLeftRightGraphSliderViewControllerDelegate {
    void ovLRSliderValueChanged(MRLeftRightGraphSliderViewController*, int value) override {
        values.push_back(value);
    }
    std::vector<int> values;
};

class PageSliderTest : public ::testing::Test, public testsupport::WithQtApplication {
protected:
    void SetUp() override {
        slider.delegate = &moves;
        slider.resize(238, 16);
        slider.lrGraphSlider()->resize(238, 16);
    }
    SliderMoves moves;
    MRLeftRightGraphSliderViewController slider;
};

TEST_F(PageSliderTest, KnobTravelsInProportionAndStartsAtZeroWithAnEmptyRange) {
    MROVLRGraphSlider* s = slider.lrGraphSlider();
    // No history yet: the range is empty and the knob sits at the start.
    EXPECT_EQ(s->maximum(), 0);
    EXPECT_DOUBLE_EQ(s->knobRect().x(), 0.0);
    EXPECT_EQ(s->knobRect().size(), QSizeF(38, 8));

    slider.setSliderMaxValue(10);
    const std::pair<int, double> cases[] = {{0, 0.0}, {5, 100.0}, {10, 200.0}};
    for (auto [value, x] : cases) {
        slider.setGraphSliderValue(value);
        EXPECT_DOUBLE_EQ(s->knobRect().x(), x) << value;
    }
    // At the maximum the knob's right edge meets the slider's.
    EXPECT_DOUBLE_EQ(s->knobRect().right(), 238.0);
    EXPECT_DOUBLE_EQ(s->barRect().height(), 1.0);
    EXPECT_TRUE(moves.values.empty()) << "the page's own sets are never reported";
}

TEST_F(PageSliderTest, UserMovesAreReportedOnlyWhileEnabledAndRecording) {
    MROVLRGraphSlider* s = slider.lrGraphSlider();
    slider.setSliderMaxValue(10);
    EXPECT_FALSE(s->isEnabled()) << "disabled until the page lets the user in";
    slider.enableSlider(true);

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(119, 8), s->mapToGlobal(QPointF(119, 8)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s, &press);
    EXPECT_EQ(s->cursor().shape(), Qt::PointingHandCursor);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(119, 8),
                        s->mapToGlobal(QPointF(119, 8)), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(s, &release);
    EXPECT_EQ(s->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(moves.values, std::vector<int>{5});

    testsupport::clickMouse(s, QPointF(237, 8));
    EXPECT_EQ(moves.values, (std::vector<int>{5, 10}));

    slider.recordSlider = false;
    testsupport::clickMouse(s, QPointF(1, 8));
    EXPECT_EQ(moves.values.size(), 2u) << "not recording: the move is not reported";
    EXPECT_EQ(s->value(), 0);
}

// One delegate for every arrow and the frame: which one called, with which sender.
struct Clicks : MRFirstUsageGraphViewDelegate,
                MRPreviousUsageGraphViewDelegate,
                MRNextUsageGraphViewDelegate,
                MRNowUsageGraphViewDelegate,
                MRGraphBarTrackingViewDelegate {
    void ovUsageGraphFirstClicked(MRFirstUsageGraphView* s) override { senders.push_back(s); }
    void ovUsageGraphPreviousButtonClicked(MRPreviousUsageGraphView* s) override {
        senders.push_back(s);
    }
    void ovUsageGraphNextButtonClicked(MRNextUsageGraphView* s) override { senders.push_back(s); }
    void ovUsageGraphNowButtonClicked(MRNowUsageGraphView* s) override { senders.push_back(s); }
    void graphBarAreaClicked(MRGraphBarTrackingView* s) override {
        borderAtClick = s->borderColor();
        senders.push_back(s);
    }
    std::vector<QWidget*> senders;
    QColor borderAtClick;
};

class PageButtonsTest : public ::testing::Test, public testsupport::WithQtApplication {
protected:
    void SetUp() override {
        first.delegate = &clicks;
        previous.delegate = &clicks;
        next.delegate = &clicks;
        now.delegate = &clicks;
        frame.delegate = &clicks;
        frame.resize(200, 100);
        for (QWidget* w : std::initializer_list<QWidget*>{&first, &previous, &next, &now, &frame})
            w->setParent(&window);
        ASSERT_TRUE(testsupport::showActive(&window));
    }
    Clicks clicks;
    QWidget window;  // before its children, which leave it as they go
    MRGraphBarTrackingView frame;
    MRFirstUsageGraphView first;
    MRPreviousUsageGraphView previous;
    MRNextUsageGraphView next;
    MRNowUsageGraphView now;
    std::vector<MRUsageGraphArrowView*> arrows{&first, &previous, &next, &now};
};

TEST_F(PageButtonsTest, ArrowsActOnlyWhileTheMainScreenIsOn) {
    for (MRUsageGraphArrowView* arrow : arrows) {
        SCOPED_TRACE(typeid(*arrow).name());
        clicks.senders.clear();
        arrow->isMainScreenOn = false;
        testsupport::enterMouse(arrow, {20, 7});
        EXPECT_EQ(arrow->shapeFillColor(), QColor(Qt::black));
        testsupport::clickMouse(arrow, {20, 7});
        EXPECT_TRUE(clicks.senders.empty());

        arrow->isMainScreenOn = true;
        testsupport::enterMouse(arrow, {20, 7});
        EXPECT_EQ(arrow->shapeFillColor(), QColor(255, 165, 0));
        EXPECT_EQ(arrow->cursor().shape(), Qt::PointingHandCursor);
        testsupport::clickMouse(arrow, {20, 7});
        ASSERT_EQ(clicks.senders.size(), 1u);
        EXPECT_EQ(clicks.senders[0], arrow);

        // Switched off under the pointer: leaving keeps the hover look.
        arrow->isMainScreenOn = false;
        testsupport::leaveMouse(arrow);
        EXPECT_EQ(arrow->shapeFillColor(), QColor(255, 165, 0));
        arrow->isMainScreenOn = true;
        testsupport::leaveMouse(arrow);
        EXPECT_EQ(arrow->shapeFillColor(), QColor(Qt::black));
        EXPECT_EQ(arrow->cursor().shape(), Qt::ArrowCursor);
    }
}

TEST_F(PageButtonsTest, ArrowShapesPointTheirWay) {
    // The tip is the point furthest out: left for first and previous, right for next and now.
    auto xs = [](const MRUsageGraphArrowView& a) {
        const QRectF r = a.arrowPoints().boundingRect();
        return std::pair(r.left(), r.right());
    };
    EXPECT_EQ(xs(first), std::pair(8.0, 32.0));
    EXPECT_EQ(xs(previous), std::pair(15.0, 26.0));
    EXPECT_EQ(xs(next), std::pair(20.0, 30.0));
    EXPECT_EQ(xs(now), std::pair(14.0, 34.0));
    EXPECT_EQ(first.arrowPoints().size(), 7);
    EXPECT_EQ(next.arrowPoints().size(), 3);
}

TEST_F(PageButtonsTest, BarFrameHighlightsAndReportsAClickThenClears) {
    testsupport::enterMouse(&frame, {10, 10});
    EXPECT_EQ(frame.borderColor().alpha(), 0) << "ignored before the main screen is on";
    testsupport::clickMouse(&frame, {10, 10});
    EXPECT_TRUE(clicks.senders.empty());

    frame.isMainScreenOn = true;
    testsupport::enterMouse(&frame, {10, 10});
    EXPECT_EQ(frame.borderColor(), MRGraphBarTrackingView::kHoverBorder);
    testsupport::clickMouse(&frame, {10, 10});
    ASSERT_EQ(clicks.senders.size(), 1u);
    EXPECT_EQ(clicks.borderAtClick, MRGraphBarTrackingView::kHoverBorder)
        << "the border clears only after the page was told";
    EXPECT_EQ(frame.borderColor().alpha(), 0);
    EXPECT_EQ(frame.cursor().shape(), Qt::ArrowCursor);
}

// Hover reaches the arrows and the frame only in the active window, and only the primary button
// clicks them: a context or middle click neither pages nor opens the weekly graphs.
TEST_F(PageButtonsTest, HoverOnlyInTheActiveWindowAndClicksOnlyWithThePrimaryButton) {
    const struct {
        QWidget* control;
        std::function<bool()> lit;
    } controls[] = {
        {&first, [&] { return first.shapeFillColor() != QColor(Qt::black); }},
        {&previous, [&] { return previous.shapeFillColor() != QColor(Qt::black); }},
        {&next, [&] { return next.shapeFillColor() != QColor(Qt::black); }},
        {&now, [&] { return now.shapeFillColor() != QColor(Qt::black); }},
        {&frame, [&] { return frame.borderColor().alpha() != 0; }},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(typeid(*c.control).name());
        clicks.senders.clear();
        for (auto* arrow : arrows) arrow->isMainScreenOn = true;
        frame.isMainScreenOn = true;
        {
            testsupport::OtherActiveWindow other;
            ASSERT_TRUE(other.isActive());
            testsupport::enterMouse(c.control, {20, 7});
            EXPECT_FALSE(c.lit()) << "hovered while another window is active";
            EXPECT_NE(c.control->cursor().shape(), Qt::PointingHandCursor);
        }
        ASSERT_TRUE(testsupport::showActive(&window));
        testsupport::enterMouse(c.control, {20, 7});
        EXPECT_TRUE(c.lit());
        for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton})
            testsupport::clickMouse(c.control, {20, 7}, other);
        EXPECT_TRUE(clicks.senders.empty());
        EXPECT_TRUE(c.lit()) << "another button leaves the hover look";
        testsupport::clickMouse(c.control, {20, 7});
        EXPECT_EQ(clicks.senders, std::vector<QWidget*>{c.control});
        testsupport::leaveMouse(c.control);
        EXPECT_FALSE(c.lit());
    }
}

}  // namespace
