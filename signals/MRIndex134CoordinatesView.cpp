#include "signals/MRIndex134CoordinatesView.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <algorithm>

#include "signals/MRIndex134CoordinatesViewDelegate.h"

MRIndex134CoordinatesView::MRIndex134CoordinatesView(QWidget* parent) : QWidget(parent) {
    for (int n = 1; n <= kIndexCount; ++n)
        design_[static_cast<size_t>(n - 1)] = makeIndexShapeLayer(n);
    rebuildShapes();
    setMouseTracking(true);
}

QSize MRIndex134CoordinatesView::sizeHint() const {
    return {kMRIndex134DesignWidth + 2 * kMRIndex134PictureMargin,
            kMRIndex134DesignHeight + 2 * kMRIndex134PictureMargin};
}

QPainterPath MRIndex134CoordinatesView::makeIndexShapeLayer(int indexNumber) {
    return MRIndex134Outline(indexNumber);
}

QTransform MRIndex134CoordinatesView::designTransformFor(const QSizeF& size) {
    const qreal margin = kMRIndex134PictureMargin;
    const qreal dw = kMRIndex134DesignWidth;
    const qreal dh = kMRIndex134DesignHeight;
    const qreal w = size.width() > 0 ? size.width() : dw + 2 * margin;
    const qreal h = size.height() > 0 ? size.height() : dh + 2 * margin;
    const qreal scale = std::min(w / (dw + 2 * margin), h / (dh + 2 * margin));
    // y grows upward in the design space and downward in the widget.
    return QTransform(scale, 0, 0, -scale, (w - dw * scale) / 2, (h + dh * scale) / 2);
}

void MRIndex134CoordinatesView::rebuildShapes() {
    designToWidget_ = designTransformFor(QSizeF(width(), height()));
    for (size_t i = 0; i < design_.size(); ++i) {
        shapes_[i] = designToWidget_.map(design_[i]);
        shapes_[i].setFillRule(Qt::WindingFill);
        bounds_[i] = shapes_[i].boundingRect();
    }
}

QPainterPath MRIndex134CoordinatesView::shapeInWidget(int indexNumber) const {
    if (indexNumber < 1 || indexNumber > kIndexCount) return {};
    return shapes_[static_cast<size_t>(indexNumber - 1)];
}

void MRIndex134CoordinatesView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    rebuildShapes();
}

int MRIndex134CoordinatesView::regionContaining(const QPointF& point) const {
    for (size_t i = 0; i < shapes_.size(); ++i) {
        if (bounds_[i].contains(point) && shapes_[i].contains(point))
            return static_cast<int>(i) + 1;
    }
    return 0;
}

int MRIndex134CoordinatesView::indexAtMouseLocation(const QPointF& point) const {
    if (const int n = regionContaining(point)) return n;
    // A point exactly on the side two regions share lies inside neither outline, yet the pointer
    // there is crossing from one into the other, not leaving the spiral: it goes to the lower
    // number of the regions a hair away.
    constexpr qreal hair = 1e-3;
    int lowest = 0;
    for (const QPointF step :
         {QPointF(hair, 0), QPointF(-hair, 0), QPointF(0, hair), QPointF(0, -hair)}) {
        const int n = regionContaining(point + step);
        if (n != 0 && (lowest == 0 || n < lowest)) lowest = n;
    }
    return lowest;
}

bool MRIndex134CoordinatesView::reactsToHover() const {
    // Only the active window's pointer plays tones: one passing over a window in the background
    // is on its way somewhere else.
    return is134IndexModeActive && isActiveWindow();
}

void MRIndex134CoordinatesView::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    if (!reactsToHover()) return;
    const int n = indexAtMouseLocation(event->position());
    if (n >= 1) {
        setCursor(Qt::PointingHandCursor);
        if (delegate != nullptr) delegate->ovIndex134Entered(this, n);
    } else if (delegate != nullptr) {
        // The cursor stays as it is until the pointer leaves the view.
        delegate->ovIndex134Exited(this);
    }
}

void MRIndex134CoordinatesView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!reactsToHover()) return;
    const int n = indexAtMouseLocation(event->position());
    if (n < 1) return;
    setCursor(Qt::PointingHandCursor);
    if (delegate != nullptr) delegate->ovIndex134Entered(this, n);
}

void MRIndex134CoordinatesView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!reactsToHover()) return;
    if (delegate != nullptr) delegate->ovIndex134Exited(this);
    setCursor(Qt::ArrowCursor);
}
