/*
 * Hosts the session panel above a pause and a resume button and acts as the delegate of all three,
 * turning their events into tone playback, notifications and a save. Two notification observers
 * feed it: the main-screen state is copied into each control, and headphones going off stop a
 * session through the same path as a click. Starting a session posts the running state, then the
 * ear to make active, then runs the save action; stopping posts the stopped state and silences the
 * player. Pause and resume talk only to the panel, the buttons and the player. The delegating
 * constructor wires in the process-wide selection, player and session manager; the other takes
 * them as parameters.
 */
#include "signals/MRSignalGenerationRootViewController.h"

#include "api/MRSessionManager.h"
#include "core/MRNotificationNames.h"
#include "platform/app/AppLog.h"
#include "signals/MROVLeftRightButtonState.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSoundPlayer.h"

// The empty scheduler argument converts to a null MRScheduler*, so the panel falls back to its
// default scheduler.
MRSignalGenerationRootViewController::MRSignalGenerationRootViewController(QWidget* parent)
    : MRSignalGenerationRootViewController(
          MRSGSelectedIndexInfo::sharedInstance(), sharedSoundPlayer(),
          [] { MRSessionManager::sharedInstance().saveDbrOnServer(); }, {}, parent) {}

MRSignalGenerationRootViewController::MRSignalGenerationRootViewController(
    MRSGSelectedIndexInfo& selectedIndexInfo, MRSoundPlayer& soundPlayer,
    std::function<void()> saveDbrOnServer, MRScheduler* scheduler, QWidget* parent)
    : QWidget(parent),
      selectedIndexInfo_(selectedIndexInfo),
      mrSoundPlayer_(soundPlayer),
      saveDbrOnServer_(std::move(saveDbrOnServer)) {
    // The registrations are kept in observers_; the member order in the header makes them go
    // before the state they reach.
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(
        center.observe(kOVMainScreenNotification, nullptr,
                       [this](const platform::Notification& n) { ovMainScreenNotification(n); }));
    observers_.push_back(center.observe(
        kOVHeadPhoneNotification, nullptr,
        [this](const platform::Notification& n) { ovHeadPhoneStateNotification(n); }));

    // The three controls are Qt children of this widget, so Qt deletes them; this class only
    // points at them.
    sigGenVC_ = new MRSignalGenerationViewController(selectedIndexInfo_, scheduler, this);
    sigGenVC_->delegate = this;
    pauseVC_ = new MRPauseButtonViewController(this);
    pauseVC_->delegate = this;
    resumeVC_ = new MRResumeButtonViewController(this);
    resumeVC_->delegate = this;
    resize(sizeHint());
}

// The children outlive this body until QWidget's destructor deletes them, so their delegate
// pointers are cleared first to keep them from calling back into a half-destroyed object.
MRSignalGenerationRootViewController::~MRSignalGenerationRootViewController() {
    sigGenVC_->delegate = nullptr;
    pauseVC_->delegate = nullptr;
    resumeVC_->delegate = nullptr;
}

void MRSignalGenerationRootViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int w = width();
    // The panel takes three fifths of the height and the buttons share the rest below an 8-pixel
    // gap; e.g. 300 by 150 gives a 90-high panel and 52-high buttons.
    const int panel = height() * 3 / 5;
    sigGenVC_->setGeometry(0, 0, w, panel);
    const int gap = 8;
    // For a width of 300, half is 146: pause spans 0..146 and resume starts at 154 with width 146,
    // so an odd remainder goes to resume.
    const int half = (w - gap) / 2;
    pauseVC_->setGeometry(0, panel + gap, half, height() - panel - gap);
    resumeVC_->setGeometry(half + gap, panel + gap, w - half - gap, height() - panel - gap);
}

void MRSignalGenerationRootViewController::ovMainScreenNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVMainScreenStateKey);
    // A notification without a bool under the key changes nothing.
    if (!on) return;
    isMainScreenON_ = *on;
    sigGenVC_->isMainScreenON = *on;
    pauseVC_->isMainScreenON = *on;
    resumeVC_->isMainScreenON = *on;
}

void MRSignalGenerationRootViewController::ovHeadPhoneStateNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVHeadPhoneStateKey);
    // Acts only on an explicit "off" while a session is on; isSignalGenOn is also true while
    // paused, so a paused session ends too.
    if (!on || *on || !sigGenVC_->isSignalGenOn()) return;
    sigGenVC_->setSignalGenerationOn(false);
    // Going through the panel's delegate runs the normal stop path: log, reset the buttons, post
    // the stopped state and silence the tone.
    if (sigGenVC_->delegate) sigGenVC_->delegate->ovSignalGenerationStopped(sigGenVC_);
}

void MRSignalGenerationRootViewController::ovSignalGenerationStarted(
    MRSignalGenerationViewController*) {
    platform::appLog("orvane: signal generation started");
    pauseVC_->setSignalGenerationValue(true);
    postSignalGenerationState(true);
    // The session plays the ear of its band, whatever ear was active: every screen that follows
    // the ear takes it now, so that after the session they agree with the ear buttons on it (one
    // picture live, the slider and the history page on that ear). Posted after the session's own
    // notification, so each screen already knows a session runs and plays nothing for it.
    const bool isLeft = selectedIndexInfo_.getValuesForSignalGen().isLeft;
    platform::NotificationCenter::defaultCenter().post(
        kOVLeftRightButtonsNotification, nullptr,
        platform::UserInfo().set<MROVLeftRightButtonState>(
            OVLeftRightButtonsStateKey, isLeft ? MROVLeftRightButtonState::MROVLeftButtonActive
                                               : MROVLeftRightButtonState::MROVRightButtonActive));
    // Runs last, after both notifications; an empty function skips the save.
    if (saveDbrOnServer_) saveDbrOnServer_();
}

void MRSignalGenerationRootViewController::ovSignalGenerationStopped(
    MRSignalGenerationViewController*) {
    platform::appLog("orvane: signal generation stopped");
    pauseVC_->setSignalGenerationValue(false);
    // Clears the resume button's paused flag so a later session does not start in a paused look.
    resumeVC_->isPauseON = false;
    postSignalGenerationState(false);
    mrSoundPlayer_.stopIfPlaying();
}

void MRSignalGenerationRootViewController::ovSignalGenerationPaused(MRPauseButtonViewController*) {
    // The panel freezes its countdown; the tone is stopped here because the panel does not touch
    // the player.
    sigGenVC_->pauseSignalGeneration();
    resumeVC_->isPauseON = true;
    mrSoundPlayer_.stopIfPlaying();
}

void MRSignalGenerationRootViewController::ovSignalGenerationResumed(
    MRResumeButtonViewController*) {
    sigGenVC_->resumeSignalGeneration();
    pauseVC_->removePausedAction();
    // The selection is read again at resume, so the band, level and ear replayed are the current
    // ones, not those at pause.
    const MRSelectedIndexToPlay pick = selectedIndexInfo_.getValuesForSignalGen();
    mrSoundPlayer_.playIndex9Sound(pick.indexNumber, pick.dBr,
                                   pick.isLeft ? MRSoundPlayerPan::Left : MRSoundPlayerPan::Right);
}

void MRSignalGenerationRootViewController::postSignalGenerationState(bool isOn) {
    platform::NotificationCenter::defaultCenter().post(
        kOVSignalGenerationNotification, nullptr,
        platform::UserInfo().set<bool>(kOVSignalGenerationStateKey, isOn));
}
