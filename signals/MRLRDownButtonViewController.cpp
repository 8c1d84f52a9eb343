/*
 * Shows which ear is active as a picture under the ear buttons. Each
 * kOVButtonsButtonsNotificationKey post is unpacked by changeButtonState and passed to
 * updateButtonImage, which changes the picture only when the state differs from the last one.
 */
#include "signals/MRLRDownButtonViewController.h"

#include "core/MRNotificationNames.h"
#include "signals/MRImages.h"

MRLRDownButtonViewController::MRLRDownButtonViewController(QWidget* parent) : QWidget(parent) {
    // The label is the widget's only child; resizeEvent keeps it covering the whole widget.
    lrDownButton_ = new QLabel(this);
    observers_.push_back(platform::NotificationCenter::defaultCenter().observe(
        kOVButtonsButtonsNotificationKey, nullptr,
        [this](const platform::Notification& n) { changeButtonState(n); }));
    resize(sizeHint());
}

void MRLRDownButtonViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The label fills the widget, so the picture is laid out at whatever size the owner gives,
    // starting from sizeHint's 120 x 40.
    lrDownButton_->setGeometry(rect());
}

void MRLRDownButtonViewController::changeButtonState(const platform::Notification& notification) {
    // A post without the key, or with a value of another type, changes nothing.
    if (auto state = notification.userInfo.value<MRLRBottomButtonState>(kOVBottomButtonsStateKey))
        updateButtonImage(*state);
}

void MRLRDownButtonViewController::updateButtonImage(MRLRBottomButtonState state) {
    // The first state starts as None, so a None post before any other leaves the picture and
    // imageChanges() untouched.
    if (state == currentImageState_) return;
    currentImageState_ = state;
    ++imageChanges_;
    switch (state) {
        case MRLRBottomButtonState::None:
            lrDownButton_->setPixmap(QPixmap());
            break;
        case MRLRBottomButtonState::Left:
            lrDownButton_->setPixmap(MRImageNamed(QStringLiteral("lr-bottom-left-selected")));
            break;
        case MRLRBottomButtonState::Right:
            lrDownButton_->setPixmap(MRImageNamed(QStringLiteral("lr-bottom-right-selected")));
            break;
    }
}
