#pragma once
// The hover area over the 134-frequency spiral: it turns the pointer's movement into calls to
// its delegate (the pointer is over region n; over none) and draws nothing itself. It reacts
// only while its owner has switched it on (is134IndexModeActive) and its window is the active
// one.
//
// The 134 outlines are built once, in the spiral's design space (y upward), and mapped to the
// widget (y downward, the design area fitted in with its picture margin, proportions kept,
// centred) again on every resize. Where outlines overlap, the lower number wins. The view does
// not remember the last number: every move over a region says so again, every move over no
// region says "exited"; telling repeats apart is the delegate's task.
//
// The delegate is a plain pointer; its owner clears it before it goes. Main thread only.
#include <QPainterPath>
#include <QTransform>
#include <QWidget>
#include <array>

#include "signals/MRIndex134Outline.h"

class MRIndex134CoordinatesViewDelegate;

class MRIndex134CoordinatesView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kIndexCount = kMRIndex134Count;

    explicit MRIndex134CoordinatesView(QWidget* parent = nullptr);

    MRIndex134CoordinatesViewDelegate* delegate = nullptr;
    bool is134IndexModeActive = false;

    // Design-space outline of region n (1 to 134); empty, containing no point, for others.
    static QPainterPath makeIndexShapeLayer(int indexNumber);
    // Design space to widget coordinates for a widget of that size.
    static QTransform designTransformFor(const QSizeF& size);

    // The region under a point in widget coordinates, lowest number first; a point on a side two
    // regions share goes to the lower of them. 0 for none.
    int indexAtMouseLocation(const QPointF& point) const;
    // Region n's outline in widget coordinates; empty for other numbers.
    QPainterPath shapeInWidget(int indexNumber) const;
    const QTransform& designToWidget() const { return designToWidget_; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void rebuildShapes();
    bool reactsToHover() const;
    // The lowest region whose outline holds the point (its edge excluded); 0 for none.
    int regionContaining(const QPointF& point) const;

    std::array<QPainterPath, kIndexCount> design_;
    std::array<QPainterPath, kIndexCount> shapes_;  // in widget coordinates
    // The widget-coordinate bounds of each shape, to skip most containment tests.
    std::array<QRectF, kIndexCount> bounds_;
    QTransform designToWidget_;
};
