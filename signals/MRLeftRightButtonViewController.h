#pragma once
// The left and right ear buttons. A click makes that ear active (kOVLeftRightButtonsNotification)
// or, on the active ear, leaves no ear active; the bottom indicator follows
// (kOVButtonsButtonsNotificationKey) and the waves run beside an active ear that has a selected
// band. The buttons react only while the main screen is on, the headphones are on and no
// session runs. At a session start the buttons show the ear the session plays, which the
// session root announces to the other screens, so every screen agrees on one active ear.
// Owns its pictures, hit areas and waves; the selection state is not owned. Main thread only.

#include <QLabel>
#include <QWidget>
#include <vector>

#include "core/MRScheduler.h"
#include "platform/runtime/NotificationCenter.h"
#include "signals/MRLRBottomButtonState.h"
#include "signals/MRLeftButtonCoordinatesView.h"
#include "signals/MRLeftRightWaves.h"
#include "signals/MROVEarButtonImageState.h"
#include "signals/MROVLeftRightButtonState.h"
#include "signals/MRRightButtonCoordinatesView.h"

class MRSGSelectedIndexInfo;

class MRLeftRightButtonViewController : public QWidget, private MREarCoordinatesViewDelegate {
public:
    // The shared selection.
    explicit MRLeftRightButtonViewController(QWidget* parent = nullptr);
    explicit MRLeftRightButtonViewController(MRSGSelectedIndexInfo& selectedIndexInfo,
                                             MRScheduler* scheduler = nullptr,
                                             QWidget* parent = nullptr);
    ~MRLeftRightButtonViewController() override;

    void updateCoordinatesActive();
    void ovMainScreenNotification(const platform::Notification& notification);
    void ovHeadPhoneStateNotification(const platform::Notification& notification);
    void signalGenerationState(const platform::Notification& notification);
    void processOVWaves(const platform::Notification& notification);
    void updateWaves();
    void postLeftRightButtonState();
    void postBottomButtonsState();

    MROVLeftRightButtonState leftRightButtonState() const { return leftRightButtonState_; }
    MROVLeftButtonImageState currentLeftImageState() const { return currentLeftImageState_; }
    MROVRightButtonImageState currentRightImageState() const { return currentRightImageState_; }
    MRLeftButtonCoordinatesView* leftBtnCoordinates() const { return leftBtnCoordinates_; }
    MRRightButtonCoordinatesView* rightBtnCoordinates() const { return rightBtnCoordinates_; }
    QLabel* leftBtnImage() const { return leftBtnImage_; }
    QLabel* rightBtnImage() const { return rightBtnImage_; }
    MRLeftRightWaves* waves() const { return waves_; }

    // Each ear's picture, at the panel's left and right edges.
    static constexpr int kEarWidth = 180;
    static constexpr int kEarHeight = 220;

    QSize sizeHint() const override { return {440, 300}; }
    // Both ears whole side by side, with room between them for the waves (which scale down).
    QSize minimumSizeHint() const override { return {2 * kEarWidth + 40, kEarHeight}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // From either ear's hit area, told apart by sender.
    void earCoordinatesEntered(MREarCoordinatesView* sender) override;
    void earCoordinatesExited(MREarCoordinatesView* sender) override;
    void earCoordinatesClicked(MREarCoordinatesView* sender) override;
    void leftButtonClicked();
    void rightButtonClicked();
    void setLeftImage(MROVLeftButtonImageState state);
    void setRightImage(MROVRightButtonImageState state);
    // Lays the waves out between the ear pictures at left and right.
    void placeWaves(const QRect& left, const QRect& right);

    MRSGSelectedIndexInfo& selectedIndexInfo_;
    MRLeftButtonCoordinatesView* leftBtnCoordinates_;
    QLabel* leftBtnImage_;
    QLabel* rightBtnImage_;
    MRRightButtonCoordinatesView* rightBtnCoordinates_;
    MRLeftRightWaves* waves_;
    bool isMainScreenON_ = false;
    bool isHeadPhoneON_ = false;
    bool isSignalGenON_ = false;
    MROVLeftButtonImageState currentLeftImageState_ =
        MROVLeftButtonImageState::MROVLeftButtonImageNone;
    MROVRightButtonImageState currentRightImageState_ =
        MROVRightButtonImageState::MROVRightButtonImageNone;
    MROVLeftRightButtonState leftRightButtonState_ =
        MROVLeftRightButtonState::MROVLeftRightInactive;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
