#pragma once
// The main dBr slider's control: a vertical slider that draws its own bar and the knob image
// "ov-main-slider", and tells its owner about every move the user makes (mouse press, drag,
// release, keys, wheel) through userMoved. Values set in code emit only QSlider's own
// valueChanged, never userMoved.
//
// Geometry (Qt's y grows downward): fraction f = (value - min) / (max - min); the knob is
// KNOB_WIDTH x KNOB_HEIGHT at x 0, y = (1 - f) * (height - 0.9 * KNOB_HEIGHT).
//
// Thread: main thread only.
#include <QImage>
#include <QRectF>
#include <QSlider>

class OVMainSliderCell : public QSlider {
    Q_OBJECT

public:
    static constexpr qreal KNOB_WIDTH = 106;
    static constexpr qreal KNOB_HEIGHT = 42;
    static constexpr qreal SLIDER_WIDTH = 2;

    enum class Phase { Press, Drag, Release, Key, Wheel };
    Q_ENUM(Phase)

    explicit OVMainSliderCell(QWidget* parent = nullptr);

    // The knob's rectangle; flipped is the y-down system of widgets, unflipped y-up.
    QRectF knobRectFlipped(bool flipped) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void userMoved(int value, OVMainSliderCell::Phase phase);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    double fraction() const;
    int valueAtY(qreal y) const;
    void moveTo(int value, Phase phase);
    void drawBarInside(QPainter& painter, const QRectF& rect) const;
    void drawKnob(QPainter& painter, const QRectF& knobRect) const;

    QImage knobImage_;
    bool dragging_ = false;
};
