/*
 * Draws the metronome gauge and steps its needle once a second. The constructor builds every path
 * once in fixed view coordinates. showActiveWatch starts or stops a scheduler timer whose action
 * is clockTimerFunction. clockTimerFunction moves clockIndex_ back and forth, and updateDials
 * turns that index into the one visible needle. paintEvent only fills the prepared paths.
 */
#include "graphs/MRWatchView.h"

#include <QPainter>
#include <QPolygonF>
#include <QTransform>
#include <chrono>

#include "core/MRQtScheduler.h"

namespace {

// Each tick and the hand outline are closed four-point paths, so they fill as solid quads.
QPainterPath closedQuad(std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    path.closeSubpath();
    return path;
}

}  // namespace

MRWatchView::MRWatchView(QWidget* parent, MRScheduler* scheduler)
    : QWidget(parent), scheduler_(scheduler ? *scheduler : MRQtScheduler::shared()) {
    setAttribute(Qt::WA_TranslucentBackground);
    ticks_ = {
        closedQuad({{105, 42}, {107, 40}, {118, 47}, {116, 49}}),
        closedQuad({{121, 23}, {123, 22}, {130, 32}, {128, 33}}),
        closedQuad({{147, 14}, {150, 14}, {150, 25}, {147, 25}}),
        closedQuad({{173, 22}, {175, 23}, {169, 33}, {167, 32}}),
        closedQuad({{188, 42}, {189, 44}, {180, 49}, {179, 47}}),
    };
    // Needle k is the base hand rotated by 30·k degrees about the hub. With y growing down, k = 0
    // points left, k = 3 (90°) points up and k = 6 (180°) points right.
    for (int k = 0; k < kDialCount; ++k) dials_[static_cast<size_t>(k)] = makeHandPath(30.0 * k);
    // The hub sits on the rotation centre and is painted last, so it covers the needle's base.
    hub_.addEllipse(QPointF(149, 66.5), 4.0, 4.0);
    // clockIndex_ starts at -1, so no needle is shown at first.
    updateDials();
}

MRWatchView::~MRWatchView() = default;

QPainterPath MRWatchView::makeHandPath(double degrees) {
    const QPainterPath hand = closedQuad({{111, 67}, {149, 62}, {159, 67}, {149, 71}});
    // A rotation about (149, 66); the last operation given applies first to the points.
    QTransform t;
    t.translate(149, 66);
    t.rotate(degrees);
    t.translate(-149, -66);
    return t.map(hand);
}

void MRWatchView::showActiveWatch(bool isOn) {
    if (isOn) {
        if (isWatchActive_) return;
        // Resetting to -1 makes the first tick show position 0.
        clockIndex_ = -1;
        isClockBack_ = false;
        updateDials();
        clockTimer_ =
            scheduler_.every(std::chrono::milliseconds(1000), [this] { clockTimerFunction(); });
        setHidden(false);
        isWatchActive_ = true;
    } else {
        if (!isWatchActive_) return;
        setHidden(true);
        // Dropping the timer object happens before the index is reset, so no further step can run
        // after the view is hidden.
        clockTimer_.reset();
        isClockBack_ = false;
        clockIndex_ = -1;
        updateDials();
        isWatchActive_ = false;
    }
}

void MRWatchView::hideView() {
    setHidden(true);
}

void MRWatchView::clockTimerFunction() {
    if (isClockBack_) {
        // From -1 the index goes 0, 1, … 6; reaching 6 sets the back flag, so it then goes 5 … 0;
        // reaching 0 clears the flag, and it goes up again.
        --clockIndex_;
        if (clockIndex_ <= 0) isClockBack_ = false;
    } else {
        ++clockIndex_;
        if (clockIndex_ >= 6) isClockBack_ = true;
    }
    updateDials();
}

void MRWatchView::updateDials() {
    // At most one needle is visible, and none at all when clockIndex_ is -1.
    for (int k = 0; k < kDialCount; ++k) dialVisible_[static_cast<size_t>(k)] = (k == clockIndex_);
    update();
}

int MRWatchView::visibleDial() const {
    for (int k = 0; k < kDialCount; ++k)
        if (dialVisible_[static_cast<size_t>(k)]) return k;
    return -1;
}

void MRWatchView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The ticks are painted first, then the visible needle, then the hub on top.
    for (const auto& tick : ticks_) painter.fillPath(tick, Qt::white);
    for (int k = 0; k < kDialCount; ++k)
        if (dialVisible_[static_cast<size_t>(k)])
            painter.fillPath(dials_[static_cast<size_t>(k)], Qt::white);
    painter.fillPath(hub_, Qt::black);
}
