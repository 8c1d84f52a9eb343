#pragma once
// The invisible hit area over the headphone switch's picture: pointer moves, entries, exits
// and clicks inside a fixed polygon become delegate calls, only while the main screen is on.
// Coordinates are Qt's (y grows downwards). Main thread only; the delegate is not owned and
// must outlive the view or be cleared.

#include <QPainterPath>
#include <QWidget>

class MRHeadPhoneCoordinatesView;

class MRHeadPhoneCoordinatesViewDelegate {
public:
    virtual void headphoneCoordinatesEntered(MRHeadPhoneCoordinatesView* sender) = 0;
    virtual void headphoneCoordinatesExited(MRHeadPhoneCoordinatesView* sender) = 0;
    virtual void headphoneCoordinatesClicked(MRHeadPhoneCoordinatesView* sender) = 0;

protected:
    ~MRHeadPhoneCoordinatesViewDelegate() = default;
};

class MRHeadPhoneCoordinatesView : public QWidget {
public:
    explicit MRHeadPhoneCoordinatesView(QWidget* parent = nullptr);

    bool isMainScreenON = false;
    MRHeadPhoneCoordinatesViewDelegate* delegate = nullptr;

    const QPainterPath& headPhoneArea() const { return headPhoneArea_; }
    static QPainterPath makeHeadPhoneArea();

    QSize sizeHint() const override { return {268, 104}; }

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool inside(const QPointF& point) const { return headPhoneArea_.contains(point); }
    void entered();
    void exited();

    QPainterPath headPhoneArea_;  // fixed, so built once
};
