/*
 * A fixed-size label that shows the logo picture by its resource name. While the pointer is over
 * it in the active window, it shows the lit copy with a pointing hand, and it goes back to rest
 * when the pointer leaves; a left click opens the website.
 */
#include "app/MRMirethLogoViewController.h"

#include <QMouseEvent>
#include <QPixmap>

#include "core/MRWebPage.h"

MRMirethLogoViewController::MRMirethLogoViewController(QWidget* parent) : QLabel(parent) {
    setObjectName("MRMirethLogoViewController");
    setFixedSize(kWidth, kHeight);
}

void MRMirethLogoViewController::viewDidLoad() {
    showImage(QStringLiteral("logo-big-none"));
}

// The name is recorded together with the pixmap, so shownImage() reports the picture that was last
// set here.
void MRMirethLogoViewController::showImage(const QString& name) {
    shownImage_ = name;
    setPixmap(QPixmap(QStringLiteral(":/images/") + name + QStringLiteral(".png")));
}

void MRMirethLogoViewController::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    // When the window is not active, hovering changes neither the cursor nor the picture.
    if (!window()->isActiveWindow()) return;
    setCursor(Qt::PointingHandCursor);
    showImage(QStringLiteral("logo-big-selected"));
}

void MRMirethLogoViewController::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    if (!window()->isActiveWindow()) return;
    setCursor(Qt::ArrowCursor);
    showImage(QStringLiteral("logo-big-none"));
}

void MRMirethLogoViewController::mousePressEvent(QMouseEvent* event) {
    QLabel::mousePressEvent(event);
    if (event->button() != Qt::LeftButton) return;
    setCursor(Qt::ArrowCursor);
    MRWebPage::openMirethWebsite();
}
