/*
 * A vertical slider drawn as a thin track with a filled level and a knob image, with the maximum
 * at the top. Mouse presses, drags and releases map the pointer's y to a value through valueAtY;
 * keys and the wheel change it by steps. Every change goes through moveTo or an equivalent check
 * and is announced by userMoved with the kind of move, and drag events that leave the value
 * unchanged are not announced. paintEvent draws from fraction(), the value's position in the
 * range, so the picture follows setValue from any source.
 */
#include "signals/OVMainSliderCell.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

OVMainSliderCell::OVMainSliderCell(QWidget* parent)
    : QSlider(Qt::Vertical, parent), knobImage_(QStringLiteral(":/images/ov-main-slider.png")) {
    setFocusPolicy(Qt::StrongFocus);
}

QSize OVMainSliderCell::sizeHint() const {
    return {static_cast<int>(KNOB_WIDTH), 360};
}

QSize OVMainSliderCell::minimumSizeHint() const {
    return {static_cast<int>(KNOB_WIDTH), static_cast<int>(2 * KNOB_HEIGHT)};
}

double OVMainSliderCell::fraction() const {
    // An empty range would divide by zero; the knob then sits at the bottom.
    if (maximum() == minimum()) return 0.0;
    return static_cast<double>(value() - minimum()) / static_cast<double>(maximum() - minimum());
}

QRectF OVMainSliderCell::knobRectFlipped(bool flipped) const {
    const double f = fraction();
    const qreal h = height();
    // In the flipped layout, which paintEvent uses, the maximum is at the top, and the knob
    // travels 0.9 of its height less than the widget, so it overhangs the bottom slightly at the
    // minimum.
    const qreal y = flipped ? (1.0 - f) * (h - 0.9 * KNOB_HEIGHT) : f * (h - KNOB_HEIGHT);
    return {0, y, KNOB_WIDTH, KNOB_HEIGHT};
}

int OVMainSliderCell::valueAtY(qreal y) const {
    // The value whose knob has its middle at y.
    const qreal travel = height() - 0.9 * KNOB_HEIGHT;
    // A widget too short for the knob keeps the current value.
    if (travel <= 0) return value();
    // The inverse of the flipped knob position; e.g. were the height 360 and KNOB_HEIGHT 40,
    // travel is 324, y = 20 gives the maximum and y = 344 the minimum, and points beyond either
    // end clamp.
    const double f = std::clamp(1.0 - (y - KNOB_HEIGHT / 2) / travel, 0.0, 1.0);
    return minimum() + static_cast<int>(std::lround(f * (maximum() - minimum())));
}

void OVMainSliderCell::moveTo(int newValue, Phase phase) {
    const int before = value();
    setValue(newValue);
    // setValue may clamp, so the emitted value is read back; press, release, key and wheel moves
    // are announced even when unchanged.
    if (phase == Phase::Drag && value() == before) return;
    emit userMoved(value(), phase);
}

void OVMainSliderCell::mousePressEvent(QMouseEvent* event) {
    // Ignored events pass to the parent, so only the left button drives the knob.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    dragging_ = true;
    // Marks the slider as held so QSlider treats the moves as a drag.
    setSliderDown(true);
    moveTo(valueAtY(event->position().y()), Phase::Press);
}

void OVMainSliderCell::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        event->ignore();
        return;
    }
    moveTo(valueAtY(event->position().y()), Phase::Drag);
}

void OVMainSliderCell::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_ || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    dragging_ = false;
    setSliderDown(false);
    moveTo(valueAtY(event->position().y()), Phase::Release);
}

void OVMainSliderCell::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
            moveTo(value() + singleStep(), Phase::Key);
            break;
        case Qt::Key_Down:
            moveTo(value() - singleStep(), Phase::Key);
            break;
        case Qt::Key_PageUp:
            moveTo(value() + pageStep(), Phase::Key);
            break;
        case Qt::Key_PageDown:
            moveTo(value() - pageStep(), Phase::Key);
            break;
        default: {
            // Home, End and the sideways arrows move the knob through QSlider; the owner must
            // hear of those moves as of any other, or the knob and the level part ways.
            const int before = value();
            QSlider::keyPressEvent(event);
            // Compared with the value before, so keys that change nothing emit nothing.
            if (value() != before) emit userMoved(value(), Phase::Key);
            return;
        }
    }
    event->accept();
}

void OVMainSliderCell::wheelEvent(QWheelEvent* event) {
    // QSlider's own step per notch (the system's wheel lines), reported like a key move.
    const int before = value();
    QSlider::wheelEvent(event);
    if (value() != before) emit userMoved(value(), Phase::Wheel);
}

void OVMainSliderCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A disabled slider draws track, level and knob at half opacity.
    if (!isEnabled()) painter.setOpacity(0.5);
    drawBarInside(painter, QRectF(rect()));
    drawKnob(painter, knobRectFlipped(true));
}

void OVMainSliderCell::drawBarInside(QPainter& painter, const QRectF& rect) const {
    const double f = fraction();
    // The track is 2 pixels wide, offset one tenth of the spare width from the left edge.
    const qreal barX = rect.x() + 0.1 * (rect.width() - SLIDER_WIDTH);
    painter.setPen(Qt::NoPen);
    QPainterPath track;
    track.addRoundedRect(QRectF(barX, rect.y(), 2, rect.height()), 0.5, 0.5);
    painter.fillPath(track, QColor(Qt::lightGray));
    QPainterPath level;
    level.addRoundedRect(
        QRectF(barX, (rect.height() - 0.25 * KNOB_HEIGHT) * (1.0 - f), 2, rect.height()), 1.0, 1.0);
    painter.fillPath(level, QColor(152, 161, 228));
}

void OVMainSliderCell::drawKnob(QPainter& painter, const QRectF& knobRect) const {
    // Without the knob image only the track and level are drawn.
    if (knobImage_.isNull()) return;
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QRectF(knobRect.topLeft(), QSizeF(KNOB_WIDTH, KNOB_HEIGHT)), knobImage_);
}
