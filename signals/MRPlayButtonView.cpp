/*
 * Paints the play button as a single ring, rebuilt on every paint.
 */
#include "signals/MRPlayButtonView.h"

#include <QPainter>

MRPlayButtonView::MRPlayButtonView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void MRPlayButtonView::paintEvent(QPaintEvent*) {
    // A fresh style on each paint keeps the path to one ellipse, since addEllipse appends. The
    // half-width inset keeps the stroke inside the view: at 100x60, the box is 98x58 and the ring
    // is a 58-wide circle.
    circleLayer_ = MRShapeStyle{};
    circleLayer_.fillColor = Qt::transparent;
    circleLayer_.strokeColor = Qt::white;
    circleLayer_.lineWidth = 2.0;
    const double inset = circleLayer_.lineWidth / 2.0;
    QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const double side = std::min(box.width(), box.height());
    box = QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    circleLayer_.path.addEllipse(box);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(circleLayer_.strokeColor, circleLayer_.lineWidth));
    painter.setBrush(circleLayer_.fillColor);
    painter.drawPath(circleLayer_.path);
}
