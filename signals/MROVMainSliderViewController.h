#pragma once
// The main dBr slider and its two-digit text. With an ear active, a move stores the level of
// that ear's last selected band, announces it (kOVLastIndexDbrUpdateNotification) and plays the
// band at the new level; with no ear active (134-frequency mode) it sets the one level of the
// 134 frequencies. The slider is enabled exactly while the headphone is on and no session runs;
// it does not follow kOVMainScreenNotification.
//
// Observes its four notifications from construction until destruction. Holds references to the
// shared selection, 134 level, player and notification centre, which must outlive it.
// Thread: main thread only.
#include <QLabel>
#include <QWidget>
#include <vector>

#include "platform/runtime/NotificationCenter.h"
#include "signals/MRIndex134DbrSave.h"
#include "signals/MROVLeftRightButtonState.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSoundPlayer.h"
#include "signals/OVMainSliderCell.h"

class MROVMainSliderViewController : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMinimumDbr = 0;
    static constexpr int kMaximumDbr = 84;
    static constexpr int kRestingDbr = 40;

    // The shared instances and the default centre.
    explicit MROVMainSliderViewController(QWidget* parent = nullptr);
    MROVMainSliderViewController(MRSGSelectedIndexInfo& selectedIndexInfo,
                                 MRIndex134DbrSave& index134DbrSave, MRSoundPlayer& soundPlayer,
                                 platform::NotificationCenter& center, QWidget* parent = nullptr);

    OVMainSliderCell* ovMainSlider() const { return ovMainSlider_; }
    QLabel* dbrValue() const { return dbrValue_; }
    bool isIndex134Mode() const { return isIndex134Mode_; }

    // The slider's action: the user moved it.
    void ovMainSliderChanged(int value, OVMainSliderCell::Phase phase);

private:
    void setMainSliderValueFromIndex9(const platform::Notification& notification);
    void ovHeadPhoneStateNotification(const platform::Notification& notification);
    void leftRightButtonStateNotification(const platform::Notification& notification);
    void signalGenerationStateNotification(const platform::Notification& notification);

    void showWithoutRecording(int value);
    void setDbrValueText(int value);
    void mainSliderValueChanged(int value);
    void updateSliderState();

    QLabel* dbrValue_;
    OVMainSliderCell* ovMainSlider_;
    bool recordSliderValue_ = false;
    bool isHeadPhoneOn_ = false;
    bool isSignalGenOn_ = false;
    MROVLeftRightButtonState leftRightButtonState_ =
        MROVLeftRightButtonState::MROVLeftRightInactive;
    MRSGSelectedIndexInfo& selectedIndexInfo_;
    MRIndex134DbrSave& index134DbrSave_;
    MRSoundPlayer& mrSoundPlayer_;
    platform::NotificationCenter& center_;
    bool isIndex134Mode_ = false;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
