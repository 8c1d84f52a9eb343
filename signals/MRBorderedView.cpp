/*
 * Fills the widget with its background colour, then strokes the border just inside its edges.
 */
#include "signals/MRBorderedView.h"

#include <QPainter>

void MRBorderedView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), backgroundColor_);
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        // The pen is centred on the rectangle, so a width of 4 needs an inset of 2 to stay inside.
        const double half = borderWidth_ / 2.0;
        painter.setPen(QPen(borderColor_, borderWidth_));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
    }
}
