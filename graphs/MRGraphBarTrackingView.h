#pragma once
// A transparent frame over the history page's bar area: framed in light green under the
// pointer, and a click of the primary button tells the page to open the weekly graphs. Hover and
// clicks act only while the main screen is on (isMainScreenOn, kept by the page); hover only in
// the active window.
//
// Thread: main thread only. The delegate is not owned.

#include <QColor>
#include <QWidget>

class MRGraphBarTrackingView;

class MRGraphBarTrackingViewDelegate {
public:
    virtual ~MRGraphBarTrackingViewDelegate() = default;
    virtual void graphBarAreaClicked(MRGraphBarTrackingView* sender) = 0;
};

class MRGraphBarTrackingView final : public QWidget {
public:
    static inline const QColor kHoverBorder{152, 251, 152};
    static constexpr int kBorderWidth = 2;

    explicit MRGraphBarTrackingView(QWidget* parent = nullptr);

    bool isMainScreenOn = false;
    MRGraphBarTrackingViewDelegate* delegate = nullptr;

    // Clear at rest, light green under the pointer.
    QColor borderColor() const { return border_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QColor border_ = Qt::transparent;
};
