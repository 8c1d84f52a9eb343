/*
 * Exercises the nine-band view on its own, with a recording delegate in place of the controller:
 * hit testing over overlapping band shapes, hover, click, enter and leave handling, the blink
 * cycle, ear changes, label text and rotation, and offscreen rendering. The fixture sets the left
 * ear and marks the view active directly, so the pointer acts at once. It then collects the 18
 * label frames and finds one well-clear point per band. Those points are computed once and shared
 * by every test, so pointer checks do not clip a neighbouring band or a label.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <array>
#include <cmath>
#include <vector>

#include "signals/MRIndex9View.h"
#include "signals/MRIndex9ViewDelegate.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"

namespace {

using Ear = MROVLeftRightButtonState;

// Records each band number reported on hover, in order; 0 stands for no band.
class RecordingDelegate final : public MRIndex9ViewDelegate {
public:
    void ovIndex9Hovered(MRIndex9View*, int indexNumber) override { told.push_back(indexNumber); }
    std::vector<int> told;
};

// The paths are built once. Slot 0 stays an empty path, so each slot number matches its band
// number.
const std::array<QPainterPath, 10>& designPaths() {
    static const std::array<QPainterPath, 10> paths = [] {
        std::array<QPainterPath, 10> p;
        for (int n = 1; n <= 9; ++n) p[static_cast<size_t>(n)] = MRIndex9View::makeIndexPath(n);
        return p;
    }();
    return paths;
}

// A point well inside band n (design coordinates), in no other band and under no label: the
// candidate on a coarse grid with the widest free margin around it.
QPointF insidePoint(int n, const std::vector<QPolygonF>& labels) {
    const auto& paths = designPaths();
    const QPainterPath& own = paths[static_cast<size_t>(n)];
    auto free = [&](QPointF p) {
        if (!own.contains(p)) return false;
        for (int other = 1; other <= 9; ++other) {
            if (other != n && paths[static_cast<size_t>(other)].contains(p)) return false;
        }
        for (const QPolygonF& label : labels) {
            if (label.containsPoint(p, Qt::OddEvenFill)) return false;
        }
        return true;
    };
    QPointF best;
    int bestMargin = -1;
    const QRectF box = own.boundingRect();
    // Tries a 4-unit grid over the band's box. For each candidate, `margin` grows in steps of 2,
    // up to 24, while the centre and the four points m = margin + 2 away stay free. If offsets 2,
    // 4 and 6 are free but 8 is not, the margin ends at 6. The strict `>` keeps the first
    // candidate when margins tie.
    for (qreal x = box.left(); x <= box.right(); x += 4) {
        for (qreal y = box.top(); y <= box.bottom(); y += 4) {
            int margin = 0;
            while (margin < 24) {
                const qreal m = margin + 2;
                bool ok = true;
                for (QPointF d : {QPointF(m, 0), QPointF(-m, 0), QPointF(0, m), QPointF(0, -m)}) {
                    ok = ok && free(QPointF(x, y) + d);
                }
                if (!ok || !free(QPointF(x, y))) break;
                margin += 2;
            }
            if (margin > bestMargin) {
                bestMargin = margin;
                best = QPointF(x, y);
            }
        }
    }
    return best;
}

class Index9View : public ::testing::Test {
protected:
    Index9View() {
        testsupport::ensureQtApplication();
        view = std::make_unique<MRIndex9View>(info);
        view->resize(static_cast<int>(MRIndex9View::kDesignWidth),
                     static_cast<int>(MRIndex9View::kDesignHeight));
        view->delegate = &delegate;
        // The left ear and an active view are set directly, with no controller, so pointer events
        // take effect at once.
        view->leftRightButtonState = Ear::MROVLeftButtonActive;
        view->isActiveCoordinates = true;
        EXPECT_TRUE(testsupport::showActive(view.get()));
        // Both label frames of every band, at the starting size, so the points found below avoid
        // all labels.
        for (int n = 1; n <= 9; ++n) {
            labels.push_back(view->labelArea(n, true));
            labels.push_back(view->labelArea(n, false));
        }
        // The same for every test: found once.
        static const std::array<QPointF, 10> points = [this] {
            std::array<QPointF, 10> p;
            for (int n = 1; n <= 9; ++n) p[static_cast<size_t>(n)] = insidePoint(n, labels);
            return p;
        }();
        inside = points;
    }

    // A point inside band n, in widget coordinates.
    QPointF at(int band) const {
        return view->designToWidget().map(inside[static_cast<size_t>(band)]);
    }

    void move(QPointF p) {
        QMouseEvent e(QEvent::MouseMove, p, view->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(view.get(), &e);
    }
    void click(QPointF p) {
        QMouseEvent e(QEvent::MouseButtonPress, p, view->mapToGlobal(p), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view.get(), &e);
    }
    void enter(QPointF p) {
        // The local, window and screen positions for the enter event.
        QEnterEvent e(p, p, view->mapToGlobal(p));
        QCoreApplication::sendEvent(view.get(), &e);
    }
    void leave() {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(view.get(), &e);
    }

    MRSGSelectedIndexInfo info;
    RecordingDelegate delegate;
    std::unique_ptr<MRIndex9View> view;
    std::vector<QPolygonF> labels;  // at the design size the view starts with
    std::array<QPointF, 10> inside;
};

TEST_F(Index9View, HitTestFindsEachBandAndGivesSharedPointsToTheLowerNumber) {
    for (int n = 1; n <= 9; ++n) EXPECT_EQ(view->hitIndexNumber(at(n)), n);
    // This widget point lies in no band, so the hit test gives 0.
    EXPECT_EQ(view->hitIndexNumber(QPointF(600, 470)), 0);

    // Points that lie in two shapes (neighbours overlap along their common edges), searched
    // where the outlines of two bands' boxes meet, at quarter-point steps.
    const auto& paths = designPaths();
    int overlaps = 0;
    for (int a = 1; a <= 9; ++a) {
        for (int b = a + 1; b <= 9; ++b) {
            const QRectF both = paths[static_cast<size_t>(a)].boundingRect().intersected(
                paths[static_cast<size_t>(b)].boundingRect());
            if (both.isEmpty()) continue;
            const QPainterPath common =
                paths[static_cast<size_t>(a)].intersected(paths[static_cast<size_t>(b)]);
            const QRectF area = common.boundingRect();
            for (qreal x = area.left(); x <= area.right(); x += 0.25) {
                for (qreal y = area.top(); y <= area.bottom(); y += 0.25) {
                    const QPointF p(x, y);
                    if (!paths[static_cast<size_t>(a)].contains(p) ||
                        !paths[static_cast<size_t>(b)].contains(p)) {
                        continue;
                    }
                    ++overlaps;
                    // The expected answer is the lowest-numbered band containing the point, which
                    // may lie below both a and b.
                    int lowest = a;
                    for (int n = 1; n < a; ++n) {
                        if (paths[static_cast<size_t>(n)].contains(p)) {
                            lowest = n;
                            break;
                        }
                    }
                    // `ASSERT_EQ` ends the test at the first mismatch instead of flooding the
                    // output over thousands of grid points.
                    ASSERT_EQ(view->hitIndexNumber(view->designToWidget().map(p)), lowest)
                        << x << "," << y;
                }
            }
        }
    }
    // Guards against the search finding no overlap at all, which would let the test pass
    // vacuously.
    EXPECT_GT(overlaps, 0);
}

TEST_F(Index9View, PointerOverASharedEdgeReportsTheLowerBand) {
    // Bands 1 and 2 overlap where band 2 starts, a point or two right of band 1's outline.
    const auto& paths = designPaths();
    const QPainterPath common = paths[1].intersected(paths[2]);
    ASSERT_FALSE(common.isEmpty());
    QPointF shared;
    const QRectF area = common.boundingRect();
    // A null `shared` means nothing has been found yet, so the outer loop ends once a point is
    // stored.
    for (qreal x = area.left(); x <= area.right() && shared.isNull(); x += 0.25) {
        for (qreal y = area.top(); y <= area.bottom(); y += 0.25) {
            if (paths[1].contains(QPointF(x, y)) && paths[2].contains(QPointF(x, y))) {
                shared = QPointF(x, y);
                break;
            }
        }
    }
    ASSERT_FALSE(shared.isNull());
    move(view->designToWidget().map(shared));
    // Exactly one report, and it names band 1, not 2.
    EXPECT_EQ(delegate.told, (std::vector<int>{1}));
}

TEST_F(Index9View, HitTestFollowsTheWidgetSizeAfterResize) {
    const QPointF design = inside[6];
    // The view scales with its size: at 1290×960, a design point p lands at 2p.
    view->resize(1290, 960);  // twice the design size
    EXPECT_EQ(view->hitIndexNumber(design * 2), 6);
    // At 645 wide the scale stays 1, so the 480-high design is centred in 960 with (960 − 480) / 2
    // = 240 above it.
    view->resize(645, 960);  // same width: centred vertically
    EXPECT_EQ(view->hitIndexNumber(design + QPointF(0, 240)), 6);
    EXPECT_NE(view->hitIndexNumber(design), 6);
}

TEST_F(Index9View, HoverMakesABandCurrentOnceAndLeavingReturnsToTheLastSelected) {
    // Hovering a band switches the cursor to the pointing hand and starts the blink.
    move(at(3));
    EXPECT_EQ(view->cursor().shape(), Qt::PointingHandCursor);
    move(at(3));  // already current: nothing
    EXPECT_EQ(delegate.told, (std::vector<int>{3}));
    EXPECT_EQ(view->currentIndexNum, 3);
    EXPECT_TRUE(view->isTimerActive());

    // Empty space without a selected band: everything clears, the delegate hears 0; the cursor
    // stays until the pointer leaves the view.
    move(QPointF(600, 470));
    EXPECT_EQ(delegate.told, (std::vector<int>{3, 0}));
    EXPECT_FALSE(view->isTimerActive());
    EXPECT_EQ(view->cursor().shape(), Qt::PointingHandCursor);
    for (int n = 1; n <= 9; ++n) EXPECT_EQ(view->labelAlpha(n), 0.0);

    // A click records the band at its stored level; leaving goes back to it.
    info.recordSliderMovement(5, 65, true);
    move(at(7));
    click(at(7));
    EXPECT_TRUE(info.isIndexSelected(true, 7));
    EXPECT_EQ(info.getIndexDbr(true, 7), 40);
    EXPECT_EQ(info.lastSelectedLeft(), 7);
    EXPECT_EQ(info.getIndexDbr(true, 5), 65);
    leave();
    EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(delegate.told, (std::vector<int>{3, 0, 7}));  // 7 was current already

    // Recording band 2 makes it the left ear's last band, so leaving from band 4 reports 2 after
    // 4.
    info.recordSliderMovement(2, 50, true);
    move(at(4));
    leave();
    EXPECT_EQ(delegate.told, (std::vector<int>{3, 0, 7, 4, 2}));
}

// Enter acts only over a band. While inactive, the view ignores move, click and leave, and records
// no selection.
TEST_F(Index9View, EnterOnlyActsOverABandAndInactiveViewIgnoresThePointer) {
    enter(QPointF(600, 470));
    EXPECT_TRUE(delegate.told.empty());
    enter(at(8));
    EXPECT_EQ(delegate.told, (std::vector<int>{8}));

    view->isActiveCoordinates = false;
    move(at(1));
    click(at(1));
    leave();
    EXPECT_EQ(delegate.told, (std::vector<int>{8}));
    EXPECT_FALSE(info.isAnyIndexSet());
}

// A pointer passing over the view while another window is active makes no band current.
TEST_F(Index9View, OnlyTheActiveWindowHearsThePointer) {
    {
        // Another window holds activation until the end of this block. Afterwards the view is
        // activated again before the final move.
        testsupport::OtherActiveWindow other;
        ASSERT_TRUE(other.isActive());
        enter(at(8));
        move(at(3));
        leave();
        EXPECT_TRUE(delegate.told.empty());
    }
    ASSERT_TRUE(testsupport::showActive(view.get()));
    move(at(3));
    EXPECT_EQ(delegate.told, (std::vector<int>{3}));
}

// The blink steps the fill alpha through 0.1, 0.2 and 0.3, then wraps to 0.1. After stopping, the
// selected band keeps 0.3. A newly started blink on band 6 begins again at the first shade.
TEST_F(Index9View, BlinkCyclesThreeShadesAndRestartsAtTheFirst) {
    info.recordSliderMovement(4, 40, true);
    view->startBlinkTimer(4);
    std::vector<int> tenths;
    for (int i = 0; i < 4; ++i) {
        view->triggerBlinkTimer();
        tenths.push_back(static_cast<int>(std::lround(view->fillColor(4).alphaF() * 10)));
    }
    EXPECT_EQ(tenths, (std::vector<int>{1, 2, 3, 1}));
    view->stopBlink();
    EXPECT_FALSE(view->isTimerActive());
    EXPECT_NEAR(view->fillColor(4).alphaF(), 0.3, 0.01) << "selected shade stays";
    view->startBlinkTimer(6);
    view->triggerBlinkTimer();
    EXPECT_NEAR(view->fillColor(6).alphaF(), 0.1, 0.01);
}

// The `false` ear flag is the right ear, so band 2 shows with its labels while left band 9 stays
// hidden.
TEST_F(Index9View, EarChangeShowsOnlyThatEarsBands) {
    info.recordSliderMovement(2, 40, false);
    info.recordSliderMovement(9, 40, true);
    view->blinkSelectedIndex(Ear::MROVRightButtonActive);
    EXPECT_EQ(view->currentIndexNum, 2);
    EXPECT_EQ(view->labelAlpha(2), 1.0);
    EXPECT_EQ(view->labelAlpha(9), 0.0);
    EXPECT_TRUE(delegate.told.empty()) << "an ear change is not reported";

    // An ear without a last band clears the view and leaves no band current: the band current
    // for the other ear is reported like any other when the pointer comes to it.
    info.resetCurrentData();
    view->blinkSelectedIndex(Ear::MROVLeftButtonActive);
    EXPECT_EQ(view->labelAlpha(2), 0.0);
    EXPECT_TRUE(delegate.told.empty());
    move(at(2));
    EXPECT_EQ(delegate.told, (std::vector<int>{2}));
    move(at(1));
    EXPECT_EQ(delegate.told, (std::vector<int>{2, 1}));
}

// Band 1's range text is zero-padded to five digits. Bands 1, 5 and 8 and the out-of-range 10 get
// no rotation, and band 0 has an empty path.
TEST_F(Index9View, LabelsAndRotations) {
    EXPECT_EQ(view->indexTagText(1), "Index No. 1");
    EXPECT_EQ(view->freqTagText(1), "00233 ~ 00415 Hz");
    EXPECT_EQ(view->freqTagText(9), "07459 ~ 12912 Hz");
    for (int n : {1, 5, 8}) EXPECT_EQ(MRIndex9View::tagRotation(n), 0);
    EXPECT_EQ(MRIndex9View::tagRotation(2), 95);
    EXPECT_EQ(MRIndex9View::tagRotation(4), -75);
    EXPECT_EQ(MRIndex9View::tagRotation(10), 0);
    EXPECT_TRUE(MRIndex9View::makeIndexPath(0).isEmpty());
}

// Renders the view offscreen with every band selected: nine shaded shapes, eighteen labels.
TEST_F(Index9View, RendersNineShapesAndTheirLabelsOffscreen) {
    QImage blank(view->size(), QImage::Format_RGB32);
    blank.fill(Qt::white);
    QImage image = blank;
    {
        QPainter painter(&image);
        // Renders the widget into the image through `QPainter`, without showing anything on
        // screen.
        view->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    EXPECT_EQ(image, blank) << "nothing selected, nothing shows";

    for (int n = 1; n <= 9; ++n) info.recordSliderMovement(n, 40, true);
    // Recomputes the fills after the selection changed; the render below shows the new shades.
    view->updateIndexColors();
    image = blank;
    {
        QPainter painter(&image);
        view->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // Written to the working directory, so the rendering can be inspected by eye.
    image.save(QStringLiteral("nine-band-view.png"));

    for (int n = 1; n <= 9; ++n) {
        // The shape: a selected band is filled black at 30 % over white.
        const QPoint p = at(n).toPoint();
        const QRgb shaded = image.pixel(p);
        // Black at 30 % over white leaves 255 × 0.7 ≈ 178 in each channel; the check allows ±6.
        EXPECT_NEAR(qRed(shaded), 178, 6) << "band " << n;
        // The labels: dark text pixels inside each rotated label frame.
        for (bool indexTag : {true, false}) {
            const QPolygonF area = view->labelArea(n, indexTag);
            const QRect box = area.boundingRect().toAlignedRect().intersected(image.rect());
            int dark = 0;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) {
                    // Tests each pixel's centre against the rotated frame and counts it as text if
                    // its red value is under 100.
                    if (area.containsPoint(QPointF(x + 0.5, y + 0.5), Qt::OddEvenFill) &&
                        qRed(image.pixel(x, y)) < 100) {
                        ++dark;
                    }
                }
            }
            EXPECT_GT(dark, 40) << "band " << n << (indexTag ? " index" : " range") << " label";
        }
    }
}

}  // namespace
