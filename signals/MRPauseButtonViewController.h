#pragma once
// The pause button of a session: live while the main screen is on, a session runs and it is
// not already paused; a click shows the paused look and tells the delegate (the
// signal-generation root). Main thread only; the delegate is not owned.

#include <QLabel>

#include "signals/MRSessionButtonViewController.h"

class MRPauseButtonViewController;

class MRPauseButtonViewControllerDelegate {
public:
    virtual void ovSignalGenerationPaused(MRPauseButtonViewController* sender) = 0;

protected:
    ~MRPauseButtonViewControllerDelegate() = default;
};

class MRPauseButtonViewController : public MRSessionButtonViewController {
public:
    explicit MRPauseButtonViewController(QWidget* parent = nullptr);

    void setSignalGenerationValue(bool active);
    void removePausedAction();

    MRPauseButtonViewControllerDelegate* delegate = nullptr;

    bool isPauseOn() const { return isPauseOn_; }
    bool isSignalGenOn() const { return isSignalGenOn_; }
    bool isLive() const override { return isMainScreenON && !isPauseOn_ && isSignalGenOn_; }
    QLabel* pauseLabel() const { return titleLabel(); }

protected:
    void pressed() override;

private:
    bool isPauseOn_ = false;
    bool isSignalGenOn_ = false;
};
