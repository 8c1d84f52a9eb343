/*
 * Draws and drives one arrow button. The arrow polygon is filled on a grey background after
 * flipping y. Hover swaps the fill between black and orange and changes the cursor, and a
 * primary-button press is handed to the subclass's notifyClicked. Hover and press both depend on
 * isMainScreenOn, and hover also needs the window to be active.
 */
#include "graphs/MRUsageGraphArrowView.h"

#include <QMouseEvent>
#include <QPainter>

MRUsageGraphArrowView::MRUsageGraphArrowView(QPolygonF points, QWidget* parent)
    : QWidget(parent), points_(std::move(points)) {
    setMinimumSize(40, 14);
    // The minimum and fixed size match sizeHint, so layouts can never stretch the arrow away from
    // the coordinates its points were given in.
    setFixedSize(40, 14);
}

void MRUsageGraphArrowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), kBackground);
    // The points are given with y up; the widget's y grows down.
    QTransform up;
    // Qt applies the scale first and then the translation, so a point (x, y) lands at (x, height -
    // y); with a height of 14, y = 2 is drawn at row 12.
    up.translate(0, height());
    up.scale(1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawPolygon(up.map(points_), Qt::WindingFill);
}

void MRUsageGraphArrowView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isMainScreenOn || !isActiveWindow()) return;
    setCursor(Qt::PointingHandCursor);
    fill_ = QColor(255, 165, 0);
    update();
}

void MRUsageGraphArrowView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isMainScreenOn || !isActiveWindow()) return;
    setCursor(Qt::ArrowCursor);
    fill_ = Qt::black;
    update();
}

void MRUsageGraphArrowView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // The click is reported on press, not release, and it ignores whether the window is active.
    if (isMainScreenOn && event->button() == Qt::LeftButton) notifyClicked();
}
