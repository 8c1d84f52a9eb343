#pragma once
// The resume button of a session: live while the main screen is on and a session is paused;
// a click tells the delegate (the signal-generation root). Main thread only; the delegate is
// not owned.

#include <QLabel>

#include "signals/MRSessionButtonViewController.h"

class MRResumeButtonViewController;

class MRResumeButtonViewControllerDelegate {
public:
    virtual void ovSignalGenerationResumed(MRResumeButtonViewController* sender) = 0;

protected:
    ~MRResumeButtonViewControllerDelegate() = default;
};

class MRResumeButtonViewController : public MRSessionButtonViewController {
public:
    explicit MRResumeButtonViewController(QWidget* parent = nullptr);

    bool isPauseON = false;
    MRResumeButtonViewControllerDelegate* delegate = nullptr;

    bool isLive() const override { return isMainScreenON && isPauseON; }
    QLabel* resumeLabel() const { return titleLabel(); }

protected:
    void pressed() override;
};
