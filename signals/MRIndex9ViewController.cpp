/*
 * Owns one MRIndex9View, feeds it the four screen states taken from notifications and, as its
 * delegate, turns the current band into a tone and broadcasts. updateCoordinatesActive recomputes
 * from the stored flags whether the view follows the pointer, and it runs after each state change.
 * Ear changes, session start and headphone loss drive the view directly, then post the index and
 * level and play or stop the tone to match. Every post goes through the three post helpers.
 */
#include "signals/MRIndex9ViewController.h"

#include <QVBoxLayout>

#include "core/MRNotificationNames.h"
#include "signals/MRBandScreenObservers.h"
#include "signals/MRIndex9FrequencyInfo.h"

MRIndex9ViewController::MRIndex9ViewController(QWidget* parent)
    : MRIndex9ViewController(MRSGSelectedIndexInfo::sharedInstance(), sharedSoundPlayer(),
                             platform::NotificationCenter::defaultCenter(), parent) {}

// The view is a child of this widget, so Qt deletes it along with the controller.
MRIndex9ViewController::MRIndex9ViewController(MRSGSelectedIndexInfo& selectedIndexInfo,
                                               MRSoundPlayer& soundPlayer,
                                               platform::NotificationCenter& center,
                                               QWidget* parent)
    : QWidget(parent),
      index9View_(new MRIndex9View(selectedIndexInfo, this)),
      selectedIndexInfo_(selectedIndexInfo),
      soundPlayer_(soundPlayer),
      center_(center) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(index9View_);

    observers_ = MRObserveBandScreenState(center_, this);
    index9View_->delegate = this;
}

// The child view is destroyed later, by the QWidget base, so clearing the delegate here stops it
// from calling into the controller part, which is already gone by then.
MRIndex9ViewController::~MRIndex9ViewController() {
    index9View_->delegate = nullptr;
}

bool MRIndex9ViewController::isLeftEar() const {
    return leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftButtonActive;
}

MRSoundPlayerPan MRIndex9ViewController::earPan() const {
    return isLeftEar() ? MRSoundPlayerPan::Left : MRSoundPlayerPan::Right;
}

// All four must hold; for example, a running session turns pointer following off even with the
// headphone on and an ear chosen.
void MRIndex9ViewController::updateCoordinatesActive() {
    index9View_->isActiveCoordinates =
        isMainScreenON_ && isHeadPhoneON_ && !isSignalGenON_ &&
        leftRightButtonState_ != MROVLeftRightButtonState::MROVLeftRightInactive;
}

void MRIndex9ViewController::ovMainScreenNotification(const platform::Notification& notification) {
    // A notification without a readable value under the key is ignored, and the stored flag keeps
    // its value.
    const auto on = notification.userInfo.value<bool>(kOVMainScreenStateKey);
    if (!on) return;
    isMainScreenON_ = *on;
    updateCoordinatesActive();
}

void MRIndex9ViewController::ovHeadPhoneStateNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVHeadPhoneStateKey);
    if (!on) return;
    isHeadPhoneON_ = *on;
    updateCoordinatesActive();
    if (*on) return;
    // Headphone off: the ear goes inactive in both the controller and the view before the view is
    // cleared, then the panels hear 0 and the stored selection is reset.
    leftRightButtonState_ = MROVLeftRightButtonState::MROVLeftRightInactive;
    index9View_->leftRightButtonState = MROVLeftRightButtonState::MROVLeftRightInactive;
    index9View_->resetAllIndexes();
    postShowIndexInfo(0);
    selectedIndexInfo_.resetCurrentData();
}

void MRIndex9ViewController::leftRightButtonStateNotif(const platform::Notification& notification) {
    const auto state =
        notification.userInfo.value<MROVLeftRightButtonState>(OVLeftRightButtonsStateKey);
    if (!state) return;
    leftRightButtonState_ = *state;
    updateCoordinatesActive();
    if (isSignalGenON_) {
        // A session announces the ear of the band it plays, which this screen shows and plays
        // already: the ear is taken, and neither the blink nor the tone changes.
        index9View_->leftRightButtonState = *state;
        return;
    }
    index9View_->blinkSelectedIndex(*state);
    playLastSelectedIndex();
}

void MRIndex9ViewController::playLastSelectedIndex() {
    const bool active = leftRightButtonState_ != MROVLeftRightButtonState::MROVLeftRightInactive;
    // An inactive ear plays nothing, even if a band was selected for it.
    const int last = active ? selectedIndexInfo_.getLastSelectedIndex(isLeftEar()) : 0;
    if (last > 0) {
        const int dBr = selectedIndexInfo_.getIndexDbr(isLeftEar(), last);
        postShowIndexInfo(last);
        postSetMainDbrValue(dBr);
        soundPlayer_.playIndex9Sound(last, dBr, earPan());
    } else {
        // Nothing sounds for this ear: the panels stop naming the band (or the spiral's
        // frequency) that sounded before.
        postShowIndexInfo(0);
        // 40 is posted as the main level whenever no band is shown, here and in ovIndex9Hovered.
        postSetMainDbrValue(40);
        soundPlayer_.stopIfPlaying();
    }
}

void MRIndex9ViewController::signalGenerationStateNotif(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVSignalGenerationStateKey);
    if (!on) return;
    isSignalGenON_ = *on;
    // Session start: the pick's ear and band go straight into the view without startBlinkTimer, so
    // the delegate is not called and no waves state is posted.
    if (*on) {
        const MRSelectedIndexToPlay pick = selectedIndexInfo_.getValuesForSignalGen();
        const auto ear = pick.isLeft ? MROVLeftRightButtonState::MROVLeftButtonActive
                                     : MROVLeftRightButtonState::MROVRightButtonActive;
        leftRightButtonState_ = ear;
        index9View_->leftRightButtonState = ear;
        index9View_->indexBlinkNum = pick.indexNumber;
        index9View_->startTimerIfIdle();
        index9View_->currentIndexNum = pick.indexNumber;
        index9View_->updateIndexColors();
        postShowIndexInfo(pick.indexNumber);
        postSetMainDbrValue(pick.dBr);
        soundPlayer_.playIndex9Sound(
            pick.indexNumber, pick.dBr,
            pick.isLeft ? MRSoundPlayerPan::Left : MRSoundPlayerPan::Right);
    } else {
        // Session end keeps the selection shading but stops the blink and the tone.
        index9View_->stopBlink();
        soundPlayer_.stopIfPlaying();
    }
    // Runs after the flag change, so pointer following is off during a session and comes back
    // after it when the other states allow.
    updateCoordinatesActive();
}

void MRIndex9ViewController::ovIndex9Hovered(MRIndex9View*, int indexNumber) {
    // Band 0 comes when the pointer left every band and the ear has nothing selected: the panels,
    // waves and tone are cleared.
    if (indexNumber < 1) {
        postShowIndexInfo(0);
        postSetMainDbrValue(40);
        postWavesState(MROVWavesState::MROVWavesNone);
        soundPlayer_.stopIfPlaying();
        return;
    }
    const int dBr = selectedIndexInfo_.getIndexDbr(isLeftEar(), indexNumber);
    postShowIndexInfo(indexNumber);
    postSetMainDbrValue(dBr);
    postWavesState(isLeftEar() ? MROVWavesState::MROVWavesLeft : MROVWavesState::MROVWavesRight);
    // Any playing tone is stopped before the new band's tone starts.
    soundPlayer_.stopIfPlaying();
    soundPlayer_.playIndex9Sound(indexNumber, dBr, earPan());
}

void MRIndex9ViewController::postShowIndexInfo(int indexNumber) {
    // getRange(0) gives the all-zero text, so posting 0 also clears the range shown.
    platform::UserInfo info;
    info.set<int>(kOVCurrentIndexNumber, indexNumber)
        .set<std::string>(kOVCurrentFrequency, MRIndex9FrequencyInfo::getRange(indexNumber))
        .set<std::string>(kOVCurrentSignalType, MRIndex9FrequencyInfo::signalType());
    center_.post(kOVShowIndexInfoNotification, nullptr, std::move(info));
}

void MRIndex9ViewController::postSetMainDbrValue(int dBr) {
    platform::UserInfo info;
    info.set<int>(kOVSetMainSliderValueKey, dBr);
    center_.post(kOVSetMainDbrValueFromIndex9SelectionNotification, nullptr, std::move(info));
}

void MRIndex9ViewController::postWavesState(MROVWavesState state) {
    platform::UserInfo info;
    info.set<MROVWavesState>(kOVWavesStateKey, state);
    center_.post(kOVWavesNotification, nullptr, std::move(info));
}
