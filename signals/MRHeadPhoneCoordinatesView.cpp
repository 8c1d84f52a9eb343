/*
 * Turns pointer events over a fixed five-point polygon into delegate calls, each only while
 * isMainScreenON is set. The polygon is in widget coordinates and is not scaled to the widget's
 * size, so it matches the picture only at the 268x104 size hint. The cursor is set in entered and
 * exited, so it is set again on every move while the main screen is on.
 */
#include "signals/MRHeadPhoneCoordinatesView.h"

#include <QEnterEvent>
#include <QMouseEvent>

MRHeadPhoneCoordinatesView::MRHeadPhoneCoordinatesView(QWidget* parent)
    : QWidget(parent), headPhoneArea_(makeHeadPhoneArea()) {
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
}

QPainterPath MRHeadPhoneCoordinatesView::makeHeadPhoneArea() {
    QPainterPath path;
    // The points run from the top-left corner down to (45, 74), across to (220, 104), up to (268,
    // 72) and back along the top edge.
    path.moveTo(0, 0);
    path.lineTo(45, 74);
    path.lineTo(220, 104);
    path.lineTo(268, 72);
    path.lineTo(268, 0);
    path.closeSubpath();
    return path;
}

void MRHeadPhoneCoordinatesView::entered() {
    setCursor(Qt::PointingHandCursor);
    if (delegate) delegate->headphoneCoordinatesEntered(this);
}

void MRHeadPhoneCoordinatesView::exited() {
    setCursor(Qt::ArrowCursor);
    if (delegate) delegate->headphoneCoordinatesExited(this);
}

void MRHeadPhoneCoordinatesView::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    if (!isMainScreenON) return;
    if (inside(event->position()))
        entered();
    else
        exited();
}

void MRHeadPhoneCoordinatesView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (isMainScreenON && inside(event->position())) entered();
}

void MRHeadPhoneCoordinatesView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // Leaving reports exited even when the pointer was already outside the polygon.
    if (isMainScreenON) exited();
}

void MRHeadPhoneCoordinatesView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Only the primary button acts; a context or middle click must not switch the headphone.
    if (event->button() != Qt::LeftButton) return;
    if (!isMainScreenON || !inside(event->position())) return;
    // A click inside resets the cursor to the arrow before the delegate hears it.
    setCursor(Qt::ArrowCursor);
    if (delegate) delegate->headphoneCoordinatesClicked(this);
}
