// The 134-frequency hover view under offscreen pointer events: which number it reports where,
// with the design space's y upward turned into the widget's y downward, and when it stays quiet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "signals/MRIndex134CoordinatesView.h"
#include "signals/MRIndex134CoordinatesViewDelegate.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"

namespace {

struct RecordingDelegate final : MRIndex134CoordinatesViewDelegate {
    void ovIndex134Entered(MRIndex134CoordinatesView*, int indexNumber) override {
        calls.push_back("entered " + std::to_string(indexNumber));
    }
    void ovIndex134Exited(MRIndex134CoordinatesView*) override { calls.push_back("exited"); }
    std::vector<std::string> calls;
};

// A point inside region n and no other, in design space (y upward).
QPointF insideOnly(int n) {
    const QPainterPath own = MRIndex134CoordinatesView::makeIndexShapeLayer(n);
    const QRectF box = own.boundingRect();
    for (qreal y = box.center().y(); y < box.bottom(); y += 1) {
        for (qreal x = box.left(); x < box.right(); x += 1) {
            const QPointF p(x + 0.5, y + 0.5);
            bool alone = own.contains(p);
            for (int o = 1; o <= 134 && alone; ++o)
                if (o != n && MRIndex134CoordinatesView::makeIndexShapeLayer(o).contains(p))
                    alone = false;
            if (alone) return p;
        }
    }
    ADD_FAILURE() << "no point of " << n << " alone";
    return {};
}

// A point inside both regions, in design space.
QPointF insideBoth(int a, int b) {
    const QPainterPath pa = MRIndex134CoordinatesView::makeIndexShapeLayer(a);
    const QPainterPath pb = MRIndex134CoordinatesView::makeIndexShapeLayer(b);
    const QRectF both = pa.boundingRect().intersected(pb.boundingRect());
    for (qreal y = both.top(); y < both.bottom(); y += 0.25)
        for (qreal x = both.left(); x < both.right(); x += 0.25)
            if (pa.contains(QPointF(x, y)) && pb.contains(QPointF(x, y))) return {x, y};
    ADD_FAILURE() << a << " and " << b << " do not overlap";
    return {};
}

class Index134CoordinatesView : public ::testing::Test, testsupport::WithQtApplication {
protected:
    Index134CoordinatesView() {
        view.resize(view.sizeHint());
        view.delegate = &delegate;
        EXPECT_TRUE(testsupport::showActive(&view));
    }
    QPointF at(QPointF design) const { return view.designToWidget().map(design); }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(delegate.calls);
        return out;
    }

    MRIndex134CoordinatesView view;
    RecordingDelegate delegate;
};

TEST_F(Index134CoordinatesView, TheDesignSpaceIsTurnedUpsideDownIntoTheWidget) {
    // At its natural size the design area sits inside the margin, y flipped.
    const int m = kMRIndex134PictureMargin;
    EXPECT_EQ(at({0, 0}), QPointF(m, m + kMRIndex134DesignHeight));
    EXPECT_EQ(at({kMRIndex134DesignWidth, kMRIndex134DesignHeight}),
              QPointF(m + kMRIndex134DesignWidth, m));
    // Region 134 lies at the lower left on screen, region 66 at the top.
    EXPECT_GT(view.shapeInWidget(134).boundingRect().center().y(), view.height() * 0.6);
    EXPECT_LT(view.shapeInWidget(134).boundingRect().center().x(), view.width() * 0.3);
    EXPECT_LT(view.shapeInWidget(66).boundingRect().center().y(), view.height() * 0.15);
}

TEST_F(Index134CoordinatesView, MovesReportTheRegionUnderThePointerOrAnExit) {
    view.is134IndexModeActive = true;
    for (const int n : {1, 7, 12, 20, 36, 52, 66, 71, 83, 110, 134}) {
        testsupport::moveMouse(&view, at(insideOnly(n)));
        EXPECT_EQ(take(), std::vector<std::string>{"entered " + std::to_string(n)});
    }
    // Repeats are reported again; the same point unflipped would be another region or none.
    const QPointF in12 = insideOnly(12);
    testsupport::moveMouse(&view, at(in12));
    testsupport::moveMouse(&view, at(in12));
    EXPECT_EQ(take(), (std::vector<std::string>{"entered 12", "entered 12"}));
    EXPECT_NE(view.indexAtMouseLocation(
                  in12 + QPointF(kMRIndex134PictureMargin, kMRIndex134PictureMargin)),
              12);
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);

    // Over no region, every move says so; the cursor stays until the pointer leaves the view.
    testsupport::moveMouse(&view, at({312, 250}));
    testsupport::moveMouse(&view, at({312, 250}));
    EXPECT_EQ(take(), (std::vector<std::string>{"exited", "exited"}));
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
    testsupport::leaveMouse(&view);
    EXPECT_EQ(take(), std::vector<std::string>{"exited"});
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);

    // Entering onto a region reports it; entering onto none reports nothing.
    testsupport::enterMouse(&view, at(insideOnly(40)));
    testsupport::enterMouse(&view, at({312, 250}));
    EXPECT_EQ(take(), std::vector<std::string>{"entered 40"});
}

TEST_F(Index134CoordinatesView, OverlapsGoToTheLowerNumber) {
    view.is134IndexModeActive = true;
    for (const auto& [low, high] : {std::pair{39, 40}, std::pair{17, 77}}) {
        const QPointF both = insideBoth(low, high);
        EXPECT_EQ(view.indexAtMouseLocation(at(both)), low);
        testsupport::moveMouse(&view, at(both));
        EXPECT_EQ(take(), std::vector<std::string>{"entered " + std::to_string(low)});
    }
}

TEST_F(Index134CoordinatesView, SwitchedOffItSaysNothing) {
    ASSERT_FALSE(view.is134IndexModeActive);
    testsupport::enterMouse(&view, at(insideOnly(30)));
    testsupport::moveMouse(&view, at(insideOnly(30)));
    testsupport::moveMouse(&view, at({312, 250}));
    testsupport::leaveMouse(&view);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    // No delegate: the cursor still follows.
    view.is134IndexModeActive = true;
    view.delegate = nullptr;
    testsupport::moveMouse(&view, at(insideOnly(30)));
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
}

// A pointer passing over the window while another one is active reaches nothing; once the
// window is active again the same moves report as before.
TEST_F(Index134CoordinatesView, OnlyTheActiveWindowHearsThePointer) {
    view.is134IndexModeActive = true;
    const auto passOver = [&] {
        testsupport::enterMouse(&view, at(insideOnly(30)));
        testsupport::moveMouse(&view, at(insideOnly(31)));
        testsupport::moveMouse(&view, at({312, 250}));
        testsupport::leaveMouse(&view);
    };
    {
        testsupport::OtherActiveWindow other;
        ASSERT_TRUE(other.isActive());
        ASSERT_FALSE(view.isActiveWindow());
        passOver();
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    }
    ASSERT_TRUE(testsupport::showActive(&view));
    passOver();
    EXPECT_EQ(take(), (std::vector<std::string>{"entered 30", "entered 31", "exited", "exited"}));
}

// The corners of a design-space outline in order (the start, then the end of every side), and
// the quadratic control of each curved side (none for straight ones).
struct Corners {
    std::vector<QPointF> at;
    std::vector<std::optional<QPointF>> control;  // of the side from at[k] to at[k + 1]
};
Corners cornersOf(const QPainterPath& path) {
    Corners c;
    for (int i = 0; i < path.elementCount();) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isCurveTo()) {
            // Quadratic curves are kept as cubic ones whose first control lies at two thirds.
            const QPointF from = c.at.back();
            c.control.back() = from + (QPointF(e) - from) * 1.5;
            c.at.push_back(path.elementAt(i + 2));
            i += 3;
        } else {
            c.at.push_back(e);
            ++i;
        }
        c.control.emplace_back();
    }
    return c;
}

// Moving the pointer a point at a time across the border of two regions (both consecutive ones,
// along the side they share, and regions of neighbouring turns, where their boxes meet) goes
// straight from the one into the other: the view reports the one, then the other, and never an
// exit on the way, also for the step that lands exactly on a shared side, which lies inside
// neither outline.
TEST_F(Index134CoordinatesView, CrossingABorderGoesStraightFromOneRegionIntoTheOther) {
    view.is134IndexModeActive = true;
    // Where the pointer crosses (design space) and the direction it crosses in.
    struct Crossing {
        int from, to;
        QPointF at, across;
    };
    std::vector<Crossing> crossings;
    // Consecutive regions: their shared side, towards its outer end, in its middle, towards its
    // inner end.
    for (const int n : {11, 23, 70, 133}) {
        const Corners c = cornersOf(MRIndex134CoordinatesView::makeIndexShapeLayer(n));
        const QPointF a = c.at[1], b = c.at[2];
        const QPointF q = c.control[1].value_or((a + b) / 2);
        for (const double t : {0.25, 0.5, 0.75}) {
            const QPointF p = a * (1 - t) * (1 - t) + q * 2 * t * (1 - t) + b * t * t;
            const QPointF d = (q - a) * 2 * (1 - t) + (b - q) * 2 * t;
            crossings.push_back({n, n + 1, p, QPointF(-d.y(), d.x()) / std::hypot(d.x(), d.y())});
        }
    }
    // Neighbouring turns: the middle of where their boxes meet, across the inner one's outer edge.
    for (const auto& [inner, outer] : {std::pair{17, 77}, std::pair{29, 97}, std::pair{31, 100}}) {
        const QRectF meet =
            MRIndex134CoordinatesView::makeIndexShapeLayer(inner).boundingRect().intersected(
                MRIndex134CoordinatesView::makeIndexShapeLayer(outer).boundingRect());
        const Corners c = cornersOf(MRIndex134CoordinatesView::makeIndexShapeLayer(inner));
        const QPointF d = c.at[1] - c.at[0];
        crossings.push_back(
            {inner, outer, meet.center(), QPointF(-d.y(), d.x()) / std::hypot(d.x(), d.y())});
    }
    for (Crossing& x : crossings) {
        SCOPED_TRACE("from " + std::to_string(x.from) + " into " + std::to_string(x.to));
        if (view.indexAtMouseLocation(at(x.at - x.across * 2)) != x.from) x.across = -x.across;
        // From as far back in the one as four points, to as far into the other.
        int reach = 4;
        const auto fits = [&](int r) {
            return view.indexAtMouseLocation(at(x.at - x.across * r)) == x.from &&
                   view.indexAtMouseLocation(at(x.at + x.across * r)) == x.to;
        };
        while (reach > 2 && !fits(reach)) --reach;
        ASSERT_TRUE(fits(reach));
        take();
        for (int step = -reach; step <= reach; ++step)
            testsupport::moveMouse(&view, at(x.at + x.across * step));
        const std::vector<std::string> calls = take();
        const std::string into = "entered " + std::to_string(x.to);
        const auto turn = std::find(calls.begin(), calls.end(), into);
        EXPECT_NE(turn, calls.begin());
        EXPECT_TRUE(std::all_of(calls.begin(), turn, [&](const std::string& c) {
            return c == "entered " + std::to_string(x.from);
        })) << testing::PrintToString(calls);
        EXPECT_TRUE(std::all_of(turn, calls.end(), [&](const std::string& c) { return c == into; }))
            << testing::PrintToString(calls);
    }
}

TEST_F(Index134CoordinatesView, AfterAResizeTheShapesFollow) {
    view.is134IndexModeActive = true;
    view.resize(300, 600);  // the width decides the scale; the picture is centred in height
    const QPointF in88 = insideOnly(88);
    const QPointF p = view.designToWidget().map(in88);
    EXPECT_GT(p.y(), 150);
    testsupport::moveMouse(&view, p);
    EXPECT_EQ(take(), std::vector<std::string>{"entered 88"});
    EXPECT_EQ(view.indexAtMouseLocation({-5, -5}), 0);
    EXPECT_EQ(view.indexAtMouseLocation({1000, 1000}), 0);
}

}  // namespace
