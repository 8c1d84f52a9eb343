/*
 * Draws a two-point frame over the bar area whose colour follows the pointer. Entering sets the
 * light green border, and leaving or a primary-button press clears it. Enter and leave act only
 * while isMainScreenOn is set and the window is active; a press checks only isMainScreenOn and the
 * button.
 */
#include "graphs/MRGraphBarTrackingView.h"

#include <QMouseEvent>
#include <QPainter>

MRGraphBarTrackingView::MRGraphBarTrackingView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void MRGraphBarTrackingView::paintEvent(QPaintEvent*) {
    // A fully transparent border draws nothing at all.
    if (border_.alpha() == 0) return;
    QPainter p(this);
    p.setPen(QPen(border_, kBorderWidth));
    p.setBrush(Qt::NoBrush);
    // The one-point inset keeps the two-point pen, which is centred on the path, inside the
    // widget.
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void MRGraphBarTrackingView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isMainScreenOn || !isActiveWindow()) return;
    setCursor(Qt::PointingHandCursor);
    border_ = kHoverBorder;
    update();
}

void MRGraphBarTrackingView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isMainScreenOn || !isActiveWindow()) return;
    setCursor(Qt::ArrowCursor);
    border_ = Qt::transparent;
    update();
}

void MRGraphBarTrackingView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (!isMainScreenOn || event->button() != Qt::LeftButton) return;
    setCursor(Qt::ArrowCursor);
    // The border is cleared after the delegate has run.
    if (delegate) delegate->graphBarAreaClicked(this);
    border_ = Qt::transparent;
    update();
}
