#pragma once
// The nine-band screen: owns the nine-band view and turns what happens there into sound and
// broadcasts. From four notifications (main screen uncovered, headphone on, session running,
// active ear) it decides when the view follows the pointer; as the view's delegate it plays the
// band under the pointer panned to the ear and posts, in this order, kOVShowIndexInfoNotification,
// kOVSetMainDbrValueFromIndex9SelectionNotification and kOVWavesNotification. It also shows and
// plays the new ear's last band on an ear change (or shows none, silent, when it has none), the
// loudest selected band at a session start (the ear the session then announces is only taken), and
// clears the view and the whole selection when the headphone goes off.
//
// Observes from construction until destruction. The selection, player and centre it is given
// must outlive it. Thread: main thread only.
#include <QWidget>
#include <vector>

#include "platform/runtime/NotificationCenter.h"
#include "signals/MRIndex9View.h"
#include "signals/MRIndex9ViewDelegate.h"
#include "signals/MROVLeftRightButtonState.h"
#include "signals/MROVWavesState.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSoundPlayer.h"

class MRIndex9ViewController : public QWidget, public MRIndex9ViewDelegate {
    Q_OBJECT

public:
    // The shared selection, the shared player and the default centre.
    explicit MRIndex9ViewController(QWidget* parent = nullptr);
    MRIndex9ViewController(MRSGSelectedIndexInfo& selectedIndexInfo, MRSoundPlayer& soundPlayer,
                           platform::NotificationCenter& center, QWidget* parent = nullptr);
    ~MRIndex9ViewController() override;

    MRIndex9View* index9View() const { return index9View_; }
    MROVLeftRightButtonState leftRightButtonState() const { return leftRightButtonState_; }

    void ovIndex9Hovered(MRIndex9View* sender, int indexNumber) override;

private:
    template <typename Screen>
    friend std::vector<platform::NotificationCenter::Registration> MRObserveBandScreenState(
        platform::NotificationCenter& center, Screen* screen);

    void ovMainScreenNotification(const platform::Notification& notification);
    void ovHeadPhoneStateNotification(const platform::Notification& notification);
    void leftRightButtonStateNotif(const platform::Notification& notification);
    void signalGenerationStateNotif(const platform::Notification& notification);

    void updateCoordinatesActive();
    void playLastSelectedIndex();
    void postShowIndexInfo(int indexNumber);
    void postSetMainDbrValue(int dBr);
    void postWavesState(MROVWavesState state);

    bool isLeftEar() const;
    MRSoundPlayerPan earPan() const;

    MRIndex9View* index9View_;
    bool isHeadPhoneON_ = false;
    bool isMainScreenON_ = false;
    bool isSignalGenON_ = false;
    MROVLeftRightButtonState leftRightButtonState_ =
        MROVLeftRightButtonState::MROVLeftRightInactive;
    MRSGSelectedIndexInfo& selectedIndexInfo_;
    MRSoundPlayer& soundPlayer_;
    platform::NotificationCenter& center_;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
