/*
 * Builds the shared face of the session buttons and routes hover and press events through the
 * subclass's isLive. A button that is not live ignores the pointer entirely, so a subclass that
 * leaves the live state must reset the cursor and border itself.
 */
#include "signals/MRSessionButtonViewController.h"

#include <QMouseEvent>

#include "platform/app/LocalizedStrings.h"

MRSessionButtonViewController::MRSessionButtonViewController(const char* titleKey, QWidget* parent)
    : QWidget(parent), titleKey_(titleKey) {
    containerView_ = new MRBorderedView(this);
    titleLabel_ = new QLabel(containerView_);
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    // The face and title let mouse events through, so enter, leave and press events reach this
    // widget.
    containerView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A 2 px transparent border from the start means that hovering changes only its colour, not
    // the layout.
    containerView_->setBorderWidth(2.0);
    containerView_->setBorderColor(Qt::transparent);
    resize(sizeHint());
}

void MRSessionButtonViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The face and the title both fill the whole button.
    containerView_->setGeometry(rect());
    titleLabel_->setGeometry(rect());
}

void MRSessionButtonViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    titleLabel_->setText(platform::localizedString(QString::fromLatin1(titleKey_)));
}

void MRSessionButtonViewController::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isLive()) return;
    setCursor(Qt::PointingHandCursor);
    containerView_->setBorderColor(Qt::white);
}

void MRSessionButtonViewController::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isLive()) return;
    setCursor(Qt::ArrowCursor);
    containerView_->setBorderColor(Qt::transparent);
}

void MRSessionButtonViewController::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Only the primary button acts.
    if (event->button() == Qt::LeftButton && isLive()) pressed();
}
