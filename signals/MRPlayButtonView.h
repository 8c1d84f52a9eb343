#pragma once
// A round play-button outline: a white ring, no fill, 2 px wide, inscribed in the view.
// The outline's style is renewed on every paint; nothing else of the view changes.
// Main thread only.

#include <QColor>
#include <QPainterPath>
#include <QWidget>

// The outline's drawing state. A fresh one has no path, a black fill, no stroke and width 1.
struct MRShapeStyle {
    QPainterPath path;
    QColor fillColor = Qt::black;
    QColor strokeColor = QColor();  // invalid: no stroke
    double lineWidth = 1.0;
};

class MRPlayButtonView : public QWidget {
public:
    explicit MRPlayButtonView(QWidget* parent = nullptr);

    const MRShapeStyle& circleLayer() const { return circleLayer_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MRShapeStyle circleLayer_;
};
