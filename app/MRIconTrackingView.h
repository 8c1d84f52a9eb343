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
    // The pictures' side; the view keeps it before its picture is loaded.
    static constexpr int kIconSide = 32;

    // imageName names a picture of the resources (":/images/<imageName>.png"), decoded by
    // loadImage: the side bar loads its icons after the window's first paint, which their
    // decoding (the first on the main thread) would otherwise delay.
    MRIconTrackingView(const QString& imageName, QWidget* parent = nullptr);
    void loadImage();

    bool isMainScreenOn = false;
    MRIconTrackingViewDelegate* delegate = nullptr;
    QLabel* image() const { return image_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString imageName_;
    QLabel* image_;
};
