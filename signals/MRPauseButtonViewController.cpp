#include "signals/MRPauseButtonViewController.h"

#include "platform/app/LocalizedStrings.h"

MRPauseButtonViewController::MRPauseButtonViewController(QWidget* parent) : QWidget(parent) {
    containerView_ = new MRBorderedView(this);
    pauseLabel_ = new QLabel(containerView_);
    pauseLabel_->setAlignment(Qt::AlignCenter);
    pauseLabel_->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    containerView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pauseLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    containerView_->setBorderWidth(2.0);
    isSignalGenOn_ = false;
    removePausedAction();
    resize(sizeHint());
}

void MRPauseButtonViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    containerView_->setGeometry(rect());
    pauseLabel_->setGeometry(rect());
}

void MRPauseButtonViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    pauseLabel_->setText(platform::localizedString(QStringLiteral("PAUSE_TAG")));
}

void MRPauseButtonViewController::setSignalGenerationValue(bool active) {
    isSignalGenOn_ = active;
    if (!active && isPauseOn_) removePausedAction();
}

void MRPauseButtonViewController::removePausedAction() {
    containerView_->setBorderWidth(2.0);
    isPauseOn_ = false;
    containerView_->setBackgroundColor(Qt::transparent);
    containerView_->setBorderColor(Qt::transparent);
}

void MRPauseButtonViewController::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isLive()) return;
    setCursor(Qt::PointingHandCursor);
    containerView_->setBorderColor(Qt::white);
}

void MRPauseButtonViewController::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isLive()) return;
    setCursor(Qt::ArrowCursor);
    containerView_->setBorderColor(Qt::transparent);
}

void MRPauseButtonViewController::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (!isLive()) return;
    setCursor(Qt::ArrowCursor);
    isPauseOn_ = true;
    containerView_->setBorderWidth(4.0);
    containerView_->setBackgroundColor(QColor(0, 100, 0, 128));
    containerView_->setBorderColor(Qt::black);
    if (delegate) delegate->ovSignalGenerationPaused(this);
}
