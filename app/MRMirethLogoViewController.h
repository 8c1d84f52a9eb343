#pragma once
// The maker's logo: lit, with the pointing hand, while the pointer is over it (only while its
// window is the active one), and a click opens the maker's home page in the browser.
//
// Thread: main thread only.

#include <QLabel>

class MRMirethLogoViewController final : public QLabel {
    Q_OBJECT

public:
    // The picture's size; the logo keeps it before its picture is loaded.
    static constexpr int kWidth = 110;
    static constexpr int kHeight = 32;

    explicit MRMirethLogoViewController(QWidget* parent = nullptr);
    // Shows the logo at rest. The application calls it after the window's first paint, which
    // the decoding (the first of a picture on the main thread) would otherwise delay.
    void viewDidLoad();

    // The picture's resource name now shown ("logo-big-none" or "logo-big-selected").
    const QString& shownImage() const { return shownImage_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void showImage(const QString& name);

    QString shownImage_;
};
