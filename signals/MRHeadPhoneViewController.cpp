/*
 * Runs the headphone switch: a picture label at the bottom, an optional watch widget above it and
 * the hit area on top, all at 268 x 104. The hit area reports enter, exit and click through the
 * private delegate methods. Hover changes the picture only while the headphones are off. A click
 * switches them on at once, or goes through confirmHeadPhoneOff to switch them off.
 * setHeadPhoneState is the one path that sets the picture, the flag and the watch, and it posts
 * the headphone notification. Two observers link this widget to the rest of the application: main
 * screen state is copied into the hit area, and logout forces the headphones off.
 */
#include "signals/MRHeadPhoneViewController.h"

#include "core/MRNotificationNames.h"
#include "platform/app/LocalizedStrings.h"
#include "signals/MRImages.h"
#include "signals/MRSoundPlayer.h"

// Delegates to the full constructor with sharedSoundPlayer().
MRHeadPhoneViewController::MRHeadPhoneViewController(MRAlertPresenter& alerts, QWidget* parent)
    : MRHeadPhoneViewController(alerts, sharedSoundPlayer(), parent) {}

MRHeadPhoneViewController::MRHeadPhoneViewController(MRAlertPresenter& alerts,
                                                     MRSoundPlayer& soundPlayer, QWidget* parent)
    : QWidget(parent), alerts_(alerts), soundPlayer_(soundPlayer) {
    headPhoneImage_ = new QLabel(this);
    // Pointer events pass through the picture, so only the hit area turns them into enter, exit
    // and click calls.
    headPhoneImage_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hpCoordinates_ = new MRHeadPhoneCoordinatesView(this);

    auto& center = platform::NotificationCenter::defaultCenter();
    // The lambdas capture this; the registrations kept in observers_ end them together with the
    // controller.
    observers_.push_back(
        center.observe(kOVMainScreenNotification, nullptr,
                       [this](const platform::Notification& n) { ovMainScreenNotification(n); }));
    observers_.push_back(
        center.observe(kOVLogOutNotification, nullptr,
                       [this](const platform::Notification& n) { ovLogoutNotification(n); }));

    // The label starts with no pixmap, so this matching None state makes a first
    // updateHeadphoneImage(None) a no-op.
    currentImageState_ = MROVHeadphoneImageState::MROVHeadphoneImageNone;
    hpCoordinates_->delegate = this;
    stack();
    // The hit area treats the main screen as off until a main screen notification says otherwise.
    hpCoordinates_->isMainScreenON = false;
    // Resizing to 268 x 104 triggers resizeEvent, which places the picture and the hit area.
    resize(sizeHint());
}

MRHeadPhoneViewController::~MRHeadPhoneViewController() {
    // QWidget's destructor deletes the hit area only after this body runs, so the hit area must
    // not call back into a controller that is already half destroyed.
    hpCoordinates_->delegate = nullptr;
}

// The watch is held as a QPointer, so it reads null once that widget is destroyed. The callback is
// not run for the current state here: a watch set while the headphones are on stays hidden until
// the next setHeadPhoneState.
void MRHeadPhoneViewController::setWatchView(QWidget* watch,
                                             std::function<void(bool)> showActiveWatch) {
    watchView_ = watch;
    showActiveWatch_ = std::move(showActiveWatch);
    if (watchView_) {
        if (watchView_->parentWidget() == this) watchView_->setGeometry(0, 0, 268, 104);
        watchView_->setHidden(true);
    }
    stack();
}

void MRHeadPhoneViewController::stack() {
    // The hit area lies above the watch, the watch above the picture.
    headPhoneImage_->lower();
    // A watch parented elsewhere is left where it is in the stacking order.
    if (watchView_ && watchView_->parentWidget() == this) watchView_->raise();
    hpCoordinates_->raise();
}

void MRHeadPhoneViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The children keep the fixed 268 x 104 at the origin whatever size the controller gets.
    headPhoneImage_->setGeometry(0, 0, 268, 104);
    hpCoordinates_->setGeometry(0, 0, 268, 104);
}

void MRHeadPhoneViewController::updateHeadphoneImage(MROVHeadphoneImageState state) {
    // Repeated states skip setPixmap. For example, hover then click goes Hover to Selected and
    // loads "headphone-selected" once.
    if (state == currentImageState_) return;
    currentImageState_ = state;
    switch (state) {
        case MROVHeadphoneImageState::MROVHeadphoneImageNone:
            headPhoneImage_->setPixmap(QPixmap());
            break;
        case MROVHeadphoneImageState::MROVHeadphoneImageHover:
            headPhoneImage_->setPixmap(MRImageNamed(QStringLiteral("headphone-hover")));
            break;
        case MROVHeadphoneImageState::MROVHeadphoneImageSelected:
            headPhoneImage_->setPixmap(MRImageNamed(QStringLiteral("headphone-selected")));
            break;
    }
}

void MRHeadPhoneViewController::setHeadPhoneState(bool isOn) {
    // The picture changes first, then the flag, the watch and the post. The post goes out even
    // when the state is unchanged.
    updateHeadphoneImage(isOn ? MROVHeadphoneImageState::MROVHeadphoneImageSelected
                              : MROVHeadphoneImageState::MROVHeadphoneImageNone);
    isHeadPhoneON_ = isOn;
    if (watchView_ && showActiveWatch_) showActiveWatch_(isOn);  // only while the watch lives
    // Listeners such as MRIndex134ViewController read the bool under kOVHeadPhoneStateKey to
    // enable their hover views.
    platform::NotificationCenter::defaultCenter().post(
        kOVHeadPhoneNotification, nullptr,
        platform::UserInfo().set<bool>(kOVHeadPhoneStateKey, isOn));
}

void MRHeadPhoneViewController::headphoneCoordinatesEntered(MRHeadPhoneCoordinatesView*) {
    // While the headphones are on, hover leaves the Selected picture alone.
    if (isHeadPhoneON_) return;
    updateHeadphoneImage(MROVHeadphoneImageState::MROVHeadphoneImageHover);
}

void MRHeadPhoneViewController::headphoneCoordinatesExited(MRHeadPhoneCoordinatesView*) {
    if (isHeadPhoneON_) return;
    updateHeadphoneImage(MROVHeadphoneImageState::MROVHeadphoneImageNone);
}

void MRHeadPhoneViewController::headphoneCoordinatesClicked(MRHeadPhoneCoordinatesView*) {
    if (!isHeadPhoneON_)
        setHeadPhoneState(true);
    else
        confirmHeadPhoneOff();
}

void MRHeadPhoneViewController::confirmHeadPhoneOff() {
    // Reports the main screen off while the modal alert is open. The line after the alert reports
    // it on again, whichever button was pressed.
    postMainScreenState(false);
    MRAlert alert;
    alert.messageText = platform::localizedString(QStringLiteral("NOTIFICATION_TITLE"));
    alert.informativeText = platform::localizedString(QStringLiteral("HEADPHONE_OFF_MSG"));
    alert.buttons = {
        {kOkButton, platform::localizedString(QStringLiteral("OK_TITLE")), false},
        {kCancelButton, platform::localizedString(QStringLiteral("CANCEL_TITLE")), true}};
    // Only OK switches off: the headphone-off notification is posted before the player is stopped.
    // Cancel leaves everything on.
    if (alerts_.runModal(alert) == kOkButton) {
        setHeadPhoneState(false);
        stopSharedPlayer();
    }
    postMainScreenState(true);
}

void MRHeadPhoneViewController::postMainScreenState(bool isOn) {
    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<bool>(kOVMainScreenStateKey, isOn));
}

void MRHeadPhoneViewController::ovMainScreenNotification(const platform::Notification& n) {
    // When the notification carries no state, the hit area keeps its previous value.
    if (auto on = n.userInfo.value<bool>(kOVMainScreenStateKey))
        hpCoordinates_->isMainScreenON = *on;
}

void MRHeadPhoneViewController::ovLogoutNotification(const platform::Notification&) {
    // Logout switches off unconditionally, so listeners get a false state even if the headphones
    // were already off.
    setHeadPhoneState(false);
    stopSharedPlayer();
}

void MRHeadPhoneViewController::stopSharedPlayer() {
    soundPlayer_.stopIfPlaying();
}
