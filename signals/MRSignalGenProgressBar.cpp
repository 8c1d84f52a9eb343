/*
 * Draws the remaining-time bar: setTimerValue turns remaining seconds into a pixel width and
 * schedules a repaint, and paintEvent fills the grey rounded track, then the green part clipped to
 * it.
 */
#include "signals/MRSignalGenProgressBar.h"

#include <QPainter>
#include <QPainterPath>

MRSignalGenProgressBar::MRSignalGenProgressBar(QWidget* parent) : QWidget(parent) {}

void MRSignalGenProgressBar::setTimerValue(std::int64_t value) {
    const std::int64_t w = width();
    // Multiplying before dividing keeps precision; e.g. 900 seconds on a 200-pixel bar with 1800
    // session seconds gives 900*200/1800 = 100 pixels.
    sliderWidth_ = static_cast<int>((value * w) / sessionSeconds_);
    update();
}

void MRSignalGenProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 2.0, 2.0);
    painter.fillPath(track, QColor(191, 191, 191));
    // The clip keeps the green rectangle's square corners inside the rounded track.
    painter.setClipPath(track);
    painter.fillRect(QRect(0, 0, sliderWidth(), height()), QColor(152, 251, 152));
}
