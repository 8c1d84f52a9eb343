#pragma once
// The pause button of a session: live while the main screen is on, a session runs and it is
// not already paused; a click shows the paused look and tells the delegate (the
// signal-generation root). Main thread only; the delegate is not owned.

#include <QLabel>
#include <QWidget>

#include "signals/MRBorderedView.h"

class MRPauseButtonViewController;

class MRPauseButtonViewControllerDelegate {
public:
    virtual void ovSignalGenerationPaused(MRPauseButtonViewController* sender) = 0;

protected:
    ~MRPauseButtonViewControllerDelegate() = default;
};

class MRPauseButtonViewController : public QWidget {
public:
    explicit MRPauseButtonViewController(QWidget* parent = nullptr);

    void setSignalGenerationValue(bool active);
    void removePausedAction();

    bool isMainScreenON = false;
    MRPauseButtonViewControllerDelegate* delegate = nullptr;

    bool isPauseOn() const { return isPauseOn_; }
    bool isSignalGenOn() const { return isSignalGenOn_; }
    bool isLive() const { return isMainScreenON && !isPauseOn_ && isSignalGenOn_; }
    MRBorderedView* containerView() const { return containerView_; }
    QLabel* pauseLabel() const { return pauseLabel_; }

    QSize sizeHint() const override { return {140, 44}; }

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MRBorderedView* containerView_;
    QLabel* pauseLabel_;
    bool isPauseOn_ = false;
    bool isSignalGenOn_ = false;
};
