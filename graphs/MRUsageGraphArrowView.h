#pragma once
// The common part of the history page's four arrow buttons (first, previous, next, now): a grey
// box with a black arrow that turns orange under the pointer, with the pointing-hand cursor,
// and reports a click of the primary button to its owner. Hover and clicks act only while the
// main screen is on (isMainScreenOn, kept by the page); otherwise the arrow keeps its look and
// clicks go nowhere. Hover acts only in the active window.
// The arrow's points are given in the button's own coordinates, y growing upwards.
//
// Thread: main thread only.

#include <QColor>
#include <QPolygonF>
#include <QWidget>

class MRUsageGraphArrowView : public QWidget {
public:
    static inline const QColor kBackground{63, 63, 63};

    bool isMainScreenOn = false;

    const QPolygonF& arrowPoints() const { return points_; }
    // The arrow's fill: black at rest, orange under the pointer.
    QColor shapeFillColor() const { return fill_; }

    QSize sizeHint() const override { return {40, 14}; }

protected:
    MRUsageGraphArrowView(QPolygonF points, QWidget* parent);
    // Tells the member's delegate, when it has one.
    virtual void notifyClicked() = 0;

    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPolygonF points_;
    QColor fill_ = Qt::black;
};
