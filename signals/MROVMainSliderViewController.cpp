/*
 * Drives the main dBr slider from four notifications and turns the user's moves into stored band
 * levels. The headphone, session and ear notifications each update one flag and then call
 * updateSliderState, which alone decides whether the slider is enabled and whether it is in
 * 134-frequency mode. showWithoutRecording is the only way the code itself puts a value on the
 * slider. It lowers recordSliderValue_ around the change, so that only user moves reach the band
 * selection. User moves arrive through ovMainSliderChanged and end in mainSliderValueChanged.
 */
#include "signals/MROVMainSliderViewController.h"

#include <QVBoxLayout>
#include <cstdio>

#include "core/MRNotificationNames.h"

MROVMainSliderViewController::MROVMainSliderViewController(QWidget* parent)
    : MROVMainSliderViewController(MRSGSelectedIndexInfo::sharedInstance(),
                                   MRIndex134DbrSave::sharedInstance(), sharedSoundPlayer(),
                                   platform::NotificationCenter::defaultCenter(), parent) {}

MROVMainSliderViewController::MROVMainSliderViewController(MRSGSelectedIndexInfo& selectedIndexInfo,
                                                           MRIndex134DbrSave& index134DbrSave,
                                                           MRSoundPlayer& soundPlayer,
                                                           platform::NotificationCenter& center,
                                                           QWidget* parent)
    : QWidget(parent),
      dbrValue_(new QLabel(this)),
      ovMainSlider_(new OVMainSliderCell(this)),
      selectedIndexInfo_(selectedIndexInfo),
      index134DbrSave_(index134DbrSave),
      mrSoundPlayer_(soundPlayer),
      center_(center) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    dbrValue_->setAlignment(Qt::AlignCenter);
    QFont font = dbrValue_->font();
    font.setPointSize(20);
    dbrValue_->setFont(font);
    dbrValue_->setStyleSheet(QStringLiteral("color: white;"));  // on the screen's dark tiles
    layout->addWidget(dbrValue_);
    layout->addWidget(ovMainSlider_, 1, Qt::AlignHCenter);
    ovMainSlider_->setRange(kMinimumDbr, kMaximumDbr);
    ovMainSlider_->setSingleStep(1);
    ovMainSlider_->setPageStep(5);
    connect(ovMainSlider_, &OVMainSliderCell::userMoved, this,
            &MROVMainSliderViewController::ovMainSliderChanged);

    using platform::Notification;
    observers_.push_back(
        center_.observe(kOVHeadPhoneNotification, nullptr,
                        [this](const Notification& n) { ovHeadPhoneStateNotification(n); }));
    observers_.push_back(
        center_.observe(kOVSetMainDbrValueFromIndex9SelectionNotification, nullptr,
                        [this](const Notification& n) { setMainSliderValueFromIndex9(n); }));
    observers_.push_back(
        center_.observe(kOVLeftRightButtonsNotification, nullptr,
                        [this](const Notification& n) { leftRightButtonStateNotification(n); }));
    observers_.push_back(
        center_.observe(kOVSignalGenerationNotification, nullptr,
                        [this](const Notification& n) { signalGenerationStateNotification(n); }));

    // Until the first headphone notification arrives, the slider shows the resting 40 and stays
    // disabled, because isHeadPhoneOn_ starts false.
    showWithoutRecording(kRestingDbr);
    ovMainSlider_->setEnabled(false);
}

void MROVMainSliderViewController::showWithoutRecording(int value) {
    // recordSliderValue_ is false only between here and the end of this method, and before the
    // constructor's first call, so a value reaching mainSliderValueChanged in that window changes
    // no band.
    recordSliderValue_ = false;
    ovMainSlider_->setValue(value);
    setDbrValueText(value);
    recordSliderValue_ = true;
}

void MROVMainSliderViewController::setDbrValueText(int value) {
    char text[16];
    // At least two digits: 5 shows as "05" and 84 as "84"; the buffer is large enough for any int.
    std::snprintf(text, sizeof text, "%02d", value);
    dbrValue_->setText(QString::fromLatin1(text));
}

void MROVMainSliderViewController::ovMainSliderChanged(int value, OVMainSliderCell::Phase phase) {
    setDbrValueText(value);
    // The hand cursor lasts from press to release; moves in between leave the cursor alone and
    // only update the text and the level.
    if (phase == OVMainSliderCell::Phase::Press) {
        ovMainSlider_->setCursor(Qt::PointingHandCursor);
    } else if (phase == OVMainSliderCell::Phase::Release) {
        ovMainSlider_->setCursor(Qt::ArrowCursor);
    }
    mainSliderValueChanged(value);
}

void MROVMainSliderViewController::mainSliderValueChanged(int value) {
    if (isIndex134Mode_) index134DbrSave_.dBr = value;
    if (!recordSliderValue_) return;
    // With no ear active there is no band to record, so in 134 mode storing the 134 level above is
    // all that a move does.
    if (leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftRightInactive) return;
    const bool isLeft = leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftButtonActive;
    const int band =
        isLeft ? selectedIndexInfo_.lastSelectedLeft() : selectedIndexInfo_.lastSelectedRight();
    // Band 0 means that ear has no selected band yet, as after resetCurrentData. Example: with the
    // left ear active, last left band 3 and value 55, left band 3 becomes 55 and selected, the
    // update is announced, and band 3 plays at 55 on the left.
    if (band < 1) return;
    selectedIndexInfo_.recordSliderMovement(band, value, isLeft);
    center_.post(kOVLastIndexDbrUpdateNotification);
    mrSoundPlayer_.playIndex9Sound(band, value,
                                   isLeft ? MRSoundPlayerPan::Left : MRSoundPlayerPan::Right);
}

void MROVMainSliderViewController::updateSliderState() {
    // Example: with the headphone on, no session and no ear active, the slider enters 134 mode and
    // shows the stored 134 level. Turning the headphone off shows the resting 40. A running
    // session only disables the slider and keeps its value.
    const bool live = !isSignalGenOn_ && isHeadPhoneOn_;
    if (live) {
        isIndex134Mode_ = leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftRightInactive;
        if (isIndex134Mode_) showWithoutRecording(index134DbrSave_.dBr);
    } else {
        isIndex134Mode_ = false;
        if (!isHeadPhoneOn_) showWithoutRecording(kRestingDbr);
    }
    ovMainSlider_->setEnabled(live);
}

void MROVMainSliderViewController::setMainSliderValueFromIndex9(
    const platform::Notification& notification) {
    const auto value = notification.userInfo.value<int>(kOVSetMainSliderValueKey);
    // A notification without the value is ignored; in 134 mode the stored 134 level is shown
    // instead of the band's value.
    if (!value) return;
    showWithoutRecording(isIndex134Mode_ ? index134DbrSave_.dBr : *value);
}

void MROVMainSliderViewController::ovHeadPhoneStateNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVHeadPhoneStateKey);
    // Without the state key the notification is ignored, and the slider's state stays as it was.
    if (!on) return;
    isHeadPhoneOn_ = *on;
    updateSliderState();
}

void MROVMainSliderViewController::signalGenerationStateNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVSignalGenerationStateKey);
    if (!on) return;
    isSignalGenOn_ = *on;
    updateSliderState();
}

void MROVMainSliderViewController::leftRightButtonStateNotification(
    const platform::Notification& notification) {
    const auto state =
        notification.userInfo.value<MROVLeftRightButtonState>(OVLeftRightButtonsStateKey);
    if (!state) return;
    leftRightButtonState_ = *state;
    updateSliderState();
}
