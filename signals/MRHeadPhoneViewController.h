#pragma once
// The headphone switch. One click switches the headphones on; switching off asks for
// confirmation in a modal alert (the main screen is reported covered while it is open).
// Every change posts kOVHeadPhoneNotification, which unlocks or locks every signal control;
// the watch runs beside the switch while the headphones are on. Signing out switches the
// headphones off (posting even when already off) and silences the shared player.
// Owns its picture and hit area; the watch, the player and the alert presenter are not owned
// and must outlive the controller. Main thread only.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/runtime/NotificationCenter.h"
#include "signals/MRAlertPresenter.h"
#include "signals/MRHeadPhoneCoordinatesView.h"
#include "signals/MROVHeadphoneImageState.h"

class MRSoundPlayer;

class MRHeadPhoneViewController : public QWidget, private MRHeadPhoneCoordinatesViewDelegate {
public:
    static constexpr int kOkButton = 1;
    static constexpr int kCancelButton = 2;

    // The shared player.
    explicit MRHeadPhoneViewController(MRAlertPresenter& alerts, QWidget* parent = nullptr);
    MRHeadPhoneViewController(MRAlertPresenter& alerts, MRSoundPlayer& soundPlayer,
                              QWidget* parent = nullptr);
    ~MRHeadPhoneViewController() override;

    // The watch shown while the headphones are on, and how to start and stop it. A watch that
    // is a child of this controller covers the picture (its face sits inside the headphone
    // band) and is stacked between the picture and the hit area. showActiveWatch is called only
    // while the watch widget lives.
    void setWatchView(QWidget* watch, std::function<void(bool)> showActiveWatch);

    void setHeadPhoneState(bool isOn);
    void updateHeadphoneImage(MROVHeadphoneImageState state);
    void confirmHeadPhoneOff();
    void ovMainScreenNotification(const platform::Notification& notification);
    void ovLogoutNotification(const platform::Notification& notification);

    bool isHeadPhoneON() const { return isHeadPhoneON_; }
    MROVHeadphoneImageState currentImageState() const { return currentImageState_; }
    MRHeadPhoneCoordinatesView* hpCoordinates() const { return hpCoordinates_; }
    QLabel* headPhoneImage() const { return headPhoneImage_; }

    QSize sizeHint() const override { return {268, 104}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void headphoneCoordinatesEntered(MRHeadPhoneCoordinatesView* sender) override;
    void headphoneCoordinatesExited(MRHeadPhoneCoordinatesView* sender) override;
    void headphoneCoordinatesClicked(MRHeadPhoneCoordinatesView* sender) override;
    void postMainScreenState(bool isOn);
    void stopSharedPlayer();
    void stack();

    MRAlertPresenter& alerts_;
    MRSoundPlayer& soundPlayer_;
    QLabel* headPhoneImage_;
    MRHeadPhoneCoordinatesView* hpCoordinates_;
    QPointer<QWidget> watchView_;
    std::function<void(bool)> showActiveWatch_;
    bool isHeadPhoneON_ = false;
    MROVHeadphoneImageState currentImageState_ = MROVHeadphoneImageState::MROVHeadphoneImageNone;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
