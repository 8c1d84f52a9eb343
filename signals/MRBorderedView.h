#pragma once
// A plain face with a background and a border of given width and colour, the look the session
// panel and the pause and resume buttons change on hover and pause. Clear colours by default.
// Main thread only.

#include <QColor>
#include <QWidget>

class MRBorderedView : public QWidget {
public:
    explicit MRBorderedView(QWidget* parent = nullptr) : QWidget(parent) {}

    void setBorderWidth(double width) {
        borderWidth_ = width;
        update();
    }
    void setBorderColor(const QColor& color) {
        borderColor_ = color;
        update();
    }
    void setBackgroundColor(const QColor& color) {
        backgroundColor_ = color;
        update();
    }
    double borderWidth() const { return borderWidth_; }
    QColor borderColor() const { return borderColor_; }
    QColor backgroundColor() const { return backgroundColor_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double borderWidth_ = 0.0;
    QColor borderColor_ = Qt::transparent;
    QColor backgroundColor_ = Qt::transparent;
};
