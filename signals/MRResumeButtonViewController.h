#pragma once
// The resume button of a session: live while the main screen is on and a session is paused;
// a click tells the delegate (the signal-generation root). Main thread only; the delegate is
// not owned.

#include <QLabel>
#include <QWidget>

#include "signals/MRBorderedView.h"

class MRResumeButtonViewController;

class MRResumeButtonViewControllerDelegate {
public:
    virtual void ovSignalGenerationResumed(MRResumeButtonViewController* sender) = 0;

protected:
    ~MRResumeButtonViewControllerDelegate() = default;
};

class MRResumeButtonViewController : public QWidget {
public:
    explicit MRResumeButtonViewController(QWidget* parent = nullptr);

    bool isMainScreenON = false;
    bool isPauseON = false;
    MRResumeButtonViewControllerDelegate* delegate = nullptr;

    bool isLive() const { return isMainScreenON && isPauseON; }
    MRBorderedView* containerView() const { return containerView_; }
    QLabel* resumeLabel() const { return resumeLabel_; }

    QSize sizeHint() const override { return {140, 44}; }

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MRBorderedView* containerView_;
    QLabel* resumeLabel_;
};
