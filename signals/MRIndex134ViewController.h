#pragma once
// The 134-frequency screen: the spiral's hover view and the highlight picture of each single
// frequency. While the pointer rests on a region it shows that region's highlight, plays its
// frequency, centred, at the one level shared by all 134 frequencies (read when the number
// starts), and posts kOVShowIndexInfoNotification with the number, its label and "A"; when the
// pointer leaves the regions it stops the tone, posts -1 with "00000 Hz" and hides the highlight.
// From four notifications it decides when the hover view reacts: main screen on, headphone on,
// no session and no ear active (the nine-band screen takes the ears).
//
// Observes from construction until destruction. The level, player and centre it is given must
// outlive it. The highlight pictures are read when first shown. Main thread only.
#include <QPixmap>
#include <QWidget>
#include <array>
#include <vector>

#include "platform/runtime/NotificationCenter.h"
#include "signals/MRIndex134CoordinatesView.h"
#include "signals/MRIndex134CoordinatesViewDelegate.h"
#include "signals/MRIndex134DbrSave.h"
#include "signals/MROVLeftRightButtonState.h"
#include "signals/MRSoundPlayer.h"

class MRIndex134ViewController : public QWidget, public MRIndex134CoordinatesViewDelegate {
    Q_OBJECT

public:
    // The shared level, the shared player and the default centre.
    explicit MRIndex134ViewController(QWidget* parent = nullptr);
    MRIndex134ViewController(MRIndex134DbrSave& dbrSave, MRSoundPlayer& soundPlayer,
                             platform::NotificationCenter& center, QWidget* parent = nullptr);
    ~MRIndex134ViewController() override;

    MRIndex134CoordinatesView* coordinates() const { return coordinates_; }
    // The number last handed to the highlight step; -1 after the pointer left the regions.
    int oldIndex() const { return oldIndex_; }
    bool isHighlightShown(int indexNumber) const;
    // Where region n's highlight picture is drawn, in this widget's coordinates.
    QRectF highlightArea(int indexNumber) const;

    void ovIndex134Entered(MRIndex134CoordinatesView* sender, int indexNumber) override;
    void ovIndex134Exited(MRIndex134CoordinatesView* sender) override;

    // Makes n the current number: hides the previous highlight, plays or stops, posts, shows n's
    // highlight (any number outside 1 to 134 hides them all). Nothing when n is current.
    void highlightIndex(int indexNumber);
    // Hides n's highlight; any number outside 1 to 134 hides them all.
    void unhighlightIndex(int indexNumber);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    template <typename Screen>
    friend std::vector<platform::NotificationCenter::Registration> MRObserveBandScreenState(
        platform::NotificationCenter& center, Screen* screen);

    void ovMainScreenNotification(const platform::Notification& notification);
    void ovHeadPhoneStateNotification(const platform::Notification& notification);
    void leftRightButtonStateNotif(const platform::Notification& notification);
    void signalGenerationStateNotif(const platform::Notification& notification);

    void index134Selected(int indexNumber);
    void updateCoordinatesState();
    void setHighlightShown(int indexNumber, bool shown);

    MRIndex134CoordinatesView* coordinates_;
    int oldIndex_ = -1;
    bool isHeadPhoneON_ = false;
    bool isMainScreenON_ = false;
    bool isSignalGenON_ = false;
    MROVLeftRightButtonState leftRightButtonState_ =
        MROVLeftRightButtonState::MROVLeftRightInactive;
    std::array<bool, kMRIndex134Count> shown_{};
    std::array<QPixmap, kMRIndex134Count> pictures_;
    MRIndex134DbrSave& dbrSave_;
    MRSoundPlayer& soundPlayer_;
    platform::NotificationCenter& center_;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
