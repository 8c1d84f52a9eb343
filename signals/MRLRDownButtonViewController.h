#pragma once
// The bottom ear indicator: an image under the picture showing which ear is active, driven by
// kOVButtonsButtonsNotificationKey. Main thread only.

#include <QLabel>
#include <QWidget>
#include <vector>

#include "platform/runtime/NotificationCenter.h"
#include "signals/MRLRBottomButtonState.h"

class MRLRDownButtonViewController : public QWidget {
public:
    explicit MRLRDownButtonViewController(QWidget* parent = nullptr);

    void updateButtonImage(MRLRBottomButtonState state);
    void changeButtonState(const platform::Notification& notification);

    MRLRBottomButtonState currentImageState() const { return currentImageState_; }
    QLabel* lrDownButton() const { return lrDownButton_; }
    // How many times the picture was changed (a repeated state changes nothing).
    int imageChanges() const { return imageChanges_; }

    QSize sizeHint() const override { return {120, 40}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* lrDownButton_;
    MRLRBottomButtonState currentImageState_ = MRLRBottomButtonState::None;
    int imageChanges_ = 0;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
