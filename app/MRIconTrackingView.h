#pragma once
// One icon of the side bar (tech support, change password, sign out): a fixed picture that,
// only while the main screen is interactive, shows the pointing hand while the pointer is over
// it and reports a click to its delegate. The three icons differ only in their picture.
//
// Thread: main thread only. The delegate is not owned.

#include <QWidget>

class MRIconTrackingView;
class QLabel;

class MRIconTrackingViewDelegate {
public:
    virtual void iconTrackingViewClicked(MRIconTrackingView* sender) = 0;

protected:
    ~MRIconTrackingViewDelegate() = default;
};

class MRIconTrackingView final : public QWidget {
    Q_OBJECT

public:
    // imageName names a picture of the resources (":/images/<imageName>.png").
    MRIconTrackingView(const QString& imageName, QWidget* parent = nullptr);

    bool isMainScreenOn = false;
    MRIconTrackingViewDelegate* delegate = nullptr;
    QLabel* image() const { return image_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* image_;
};
