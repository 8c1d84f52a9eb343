/*
 * A fixed-size picture widget that switches the cursor on hover and passes left clicks to its
 * delegate, both only while isMainScreenOn is set. The constructor sizes it to kIconSide before
 * any picture exists; loadImage later puts in the resource picture and resizes the view to it.
 */
#include "app/MRIconTrackingView.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

MRIconTrackingView::MRIconTrackingView(const QString& imageName, QWidget* parent)
    : QWidget(parent), imageName_(imageName), image_(new QLabel(this)) {
    setObjectName(imageName);
    // Clicks reach the view, not the picture.
    image_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(image_);
    setFixedSize(kIconSide, kIconSide);
}

void MRIconTrackingView::loadImage() {
    const QPixmap picture(QStringLiteral(":/images/") + imageName_ + QStringLiteral(".png"));
    image_->setPixmap(picture);
    // A missing resource gives a null pixmap, and the view then keeps its kIconSide square rather
    // than taking the pixmap's empty size.
    if (!picture.isNull()) setFixedSize(picture.size());
}

void MRIconTrackingView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (isMainScreenOn) setCursor(Qt::PointingHandCursor);
}

void MRIconTrackingView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (isMainScreenOn) setCursor(Qt::ArrowCursor);
}

void MRIconTrackingView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (!isMainScreenOn || event->button() != Qt::LeftButton) return;
    // The arrow comes back on the press itself, before the delegate's handler runs.
    setCursor(Qt::ArrowCursor);
    if (delegate != nullptr) delegate->iconTrackingViewClicked(this);
}
