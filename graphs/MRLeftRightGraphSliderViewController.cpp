/*
 * Draws and drives the page slider, and wraps it for the page. MROVLRGraphSlider paints a line and
 * a knob, and maps the pointer's x to a value over the same travel that knobRect uses (width minus
 * knob width), so a click puts the knob under the pointer. The wrapper relays each valueChanged
 * through lrGraphSliderChanged. Its setters clear recordSlider around their own setMaximum and
 * setValue calls, so the delegate hears only moves made by the user.
 */
#include "graphs/MRLeftRightGraphSliderViewController.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

const QColor kLineColor(170, 170, 170);
const QColor kKnobColor(210, 210, 210);

}  // namespace

MROVLRGraphSlider::MROVLRGraphSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setMinimum(0);
    // The range stays 0..0 until the page sets a maximum from its record count.
    setMaximum(0);
    setMinimumHeight(static_cast<int>(KNOB_HEIGHT) + 8);
    setMinimumWidth(static_cast<int>(KNOB_WIDTH) * 2);
}

QRectF MROVLRGraphSlider::knobRect() const {
    const int span = maximum() - minimum();
    const double fraction = span > 0 ? static_cast<double>(value() - minimum()) / span : 0.0;
    const double x = (width() - KNOB_WIDTH) * fraction;
    const double y = (height() - KNOB_HEIGHT) / 2.0;
    return QRectF(x, y, KNOB_WIDTH, KNOB_HEIGHT);
}

QRectF MROVLRGraphSlider::barRect() const {
    return QRectF(0.0, height() / 2.0, width(), 1.0);
}

void MROVLRGraphSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kLineColor);
    p.drawRoundedRect(barRect(), 0.5, 0.5);
    p.setBrush(isEnabled() ? kKnobColor : kKnobColor.darker(160));
    p.drawRoundedRect(knobRect(), 3.0, 3.0);
}

int MROVLRGraphSlider::valueAt(double x) const {
    const double travel = width() - KNOB_WIDTH;
    const int span = maximum() - minimum();
    if (travel <= 0.0 || span <= 0) return minimum();
    // The pointer is taken as the knob's centre, 19 points right of its left edge. Example: a
    // width of 238 gives a travel of 200, so x = 119 is fraction 0.5, which with a maximum of 4
    // gives value 2. Any x below 19 gives the minimum.
    const double fraction = std::clamp((x - KNOB_WIDTH / 2.0) / travel, 0.0, 1.0);
    return minimum() + static_cast<int>(std::lround(fraction * span));
}

void MROVLRGraphSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QSlider::mousePressEvent(event);
    setCursor(Qt::PointingHandCursor);
    // A press both jumps the knob to the pointer and marks the slider as down until the release.
    setSliderDown(true);
    setValue(valueAt(event->position().x()));
    event->accept();
}

void MROVLRGraphSlider::mouseMoveEvent(QMouseEvent* event) {
    // Only moves made with the primary button held change the value; other moves go to QSlider.
    if (!(event->buttons() & Qt::LeftButton)) return QSlider::mouseMoveEvent(event);
    setValue(valueAt(event->position().x()));
    event->accept();
}

void MROVLRGraphSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QSlider::mouseReleaseEvent(event);
    setSliderDown(false);
    setCursor(Qt::ArrowCursor);
    event->accept();
}

MRLeftRightGraphSliderViewController::MRLeftRightGraphSliderViewController(QWidget* parent)
    : QWidget(parent), lrGraphSlider_(new MROVLRGraphSlider(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lrGraphSlider_);
    QObject::connect(lrGraphSlider_, &QSlider::valueChanged, this,
                     [this](int) { lrGraphSliderChanged(); });
    // Disabled until the page lets the user in.
    lrGraphSlider_->setEnabled(false);
    recordSlider = true;
}

void MRLeftRightGraphSliderViewController::enableSlider(bool enable) {
    lrGraphSlider_->setEnabled(enable);
}

void MRLeftRightGraphSliderViewController::setSliderMaxValue(int value) {
    // A smaller maximum pulls the value down with it; that is the page's doing, not a move.
    const bool was = recordSlider;
    recordSlider = false;
    lrGraphSlider_->setMaximum(value);
    // Restoring the earlier flag, instead of forcing it to true, keeps a call made while reporting
    // is off from turning reporting back on.
    recordSlider = was;
}

void MRLeftRightGraphSliderViewController::setGraphSliderValue(int value) {
    recordSlider = false;
    lrGraphSlider_->setValue(value);
    // Unlike setSliderMaxValue, this turns reporting back on whatever it was before.
    recordSlider = true;
}

void MRLeftRightGraphSliderViewController::lrGraphSliderChanged() {
    // QSlider emits valueChanged only on a real change, so setting the current value reports
    // nothing.
    if (recordSlider && delegate) delegate->ovLRSliderValueChanged(this, lrGraphSlider_->value());
}
