#include "signals/MRResumeButtonViewController.h"

#include "platform/app/LocalizedStrings.h"

MRResumeButtonViewController::MRResumeButtonViewController(QWidget* parent) : QWidget(parent) {
    containerView_ = new MRBorderedView(this);
    resumeLabel_ = new QLabel(containerView_);
    resumeLabel_->setAlignment(Qt::AlignCenter);
    resumeLabel_->setStyleSheet(QStringLiteral("color: white; font-size: 16px;"));
    containerView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    resumeLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    containerView_->setBorderWidth(2.0);
    containerView_->setBorderColor(Qt::transparent);
    resize(sizeHint());
}

void MRResumeButtonViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    containerView_->setGeometry(rect());
    resumeLabel_->setGeometry(rect());
}

void MRResumeButtonViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    resumeLabel_->setText(platform::localizedString(QStringLiteral("RESUME_TAG")));
}

void MRResumeButtonViewController::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!isLive()) return;
    setCursor(Qt::PointingHandCursor);
    containerView_->setBorderColor(Qt::white);
}

void MRResumeButtonViewController::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isLive()) return;
    setCursor(Qt::ArrowCursor);
    containerView_->setBorderColor(Qt::transparent);
}

void MRResumeButtonViewController::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (!isLive()) return;
    isPauseON = false;
    containerView_->setBorderColor(Qt::transparent);
    if (delegate) delegate->ovSignalGenerationResumed(this);
    setCursor(Qt::ArrowCursor);
}
