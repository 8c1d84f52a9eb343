/*
 * Turns pointer events into delegate calls by testing each position against the subclass's
 * outline, scaled from the ear picture's design size to the widget's size. area() caches the
 * scaled path and rebuilds it only when the size changes. Every move inside the outline calls
 * entered and every move outside calls exited, so the delegate hears these repeatedly, not only
 * when the pointer crosses the edge.
 */
#include "signals/MREarCoordinatesView.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QTransform>

#include "signals/MREarOutline.h"

MREarCoordinatesView::MREarCoordinatesView(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
}

const QPainterPath& MREarCoordinatesView::area() const {
    // The cached size starts at -1x-1, which no widget has, so the first call builds the path. A
    // 90x110 view scales the 180x220 design by 0.5 each way.
    if (areaSize_ != size()) {
        area_ = QTransform::fromScale(width() / double(kMREarPictureWidth),
                                      height() / double(kMREarPictureHeight))
                    .map(outline());
        areaSize_ = size();
    }
    return area_;
}

void MREarCoordinatesView::entered() {
    if (delegate) delegate->earCoordinatesEntered(this);
}

void MREarCoordinatesView::exited() {
    if (delegate) delegate->earCoordinatesExited(this);
}

void MREarCoordinatesView::clicked() {
    if (delegate) delegate->earCoordinatesClicked(this);
}

void MREarCoordinatesView::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    if (!isActiveCoordinates) return;
    if (area().contains(event->position())) {
        setCursor(Qt::PointingHandCursor);
        entered();
    } else {
        setCursor(Qt::ArrowCursor);
        exited();
    }
}

void MREarCoordinatesView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // Entering outside the outline does nothing; the next move inside reports entered.
    if (!isActiveCoordinates || !area().contains(event->position())) return;
    setCursor(Qt::PointingHandCursor);
    entered();
}

void MREarCoordinatesView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isActiveCoordinates) return;
    // Leaving reports exited even when the pointer was already outside the outline.
    setCursor(Qt::ArrowCursor);
    exited();
}

void MREarCoordinatesView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Only the primary button acts; a context or middle click must not choose an ear.
    if (event->button() != Qt::LeftButton) return;
    if (isActiveCoordinates && area().contains(event->position())) clicked();
}
