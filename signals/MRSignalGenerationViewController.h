#pragma once
// The session panel: a click starts a 30-minute signal-generation session (only with a band
// selected and the main screen on) or stops a running or paused one; a one-second countdown
// of 1800 ticks shows minutes and seconds and a shrinking bar, and ends the session at zero.
// It keeps only the countdown and tells its delegate of starts and stops; pause and resume
// are driven by the signal-generation root. The countdown also runs while an alert or sheet
// covers the main screen, as the tone does.
// Owns its child views and timer; the selection state, delegate and scheduler (the
// application's when none is given) are not owned.
// Main thread only.

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "core/MRScheduler.h"
#include "signals/MRBorderedView.h"
#include "signals/MRSignalGenProgressBar.h"

class MRSGSelectedIndexInfo;
class MRSignalGenerationViewController;

class MRSignalGenerationViewControllerDelegate {
public:
    virtual void ovSignalGenerationStarted(MRSignalGenerationViewController* sender) = 0;
    virtual void ovSignalGenerationStopped(MRSignalGenerationViewController* sender) = 0;

protected:
    ~MRSignalGenerationViewControllerDelegate() = default;
};

// The three states of a session; the controller holds them as isSignalGenOn and isPaused.
enum class MROVSignalGenerationTimerStates { Start, Stop, Pause };

class MRSignalGenerationViewController : public QWidget {
public:
    static constexpr std::int64_t kSessionSeconds = 1800;

    MRSignalGenerationViewController(MRSGSelectedIndexInfo& selectedIndexInfo,
                                     MRScheduler* scheduler = nullptr, QWidget* parent = nullptr);
    ~MRSignalGenerationViewController() override;

    // The length of the sessions started from now on (kSessionSeconds unless set; a shorter one
    // lets a test watch a session end); a length that is not positive is ignored.
    void setSessionSeconds(std::int64_t seconds);
    std::int64_t sessionSeconds() const { return sessionSeconds_; }

    void stopSignalGeneration();
    void setSignalGenerationOn(bool on);
    void pauseSignalGeneration();
    void resumeSignalGeneration();
    void showTimerTick();
    void showTimerText(std::int64_t minutes, std::int64_t seconds);

    bool isSignalGenOn() const { return isSignalGenOn_; }
    bool isPaused() const { return isPaused_; }
    std::int64_t sgTimerCount() const { return sgTimerCount_; }
    bool hasTimer() const { return sgTimer_ != nullptr; }
    MROVSignalGenerationTimerStates state() const;

    bool isMainScreenON = false;
    MRSignalGenerationViewControllerDelegate* delegate = nullptr;

    MRBorderedView* containerView() const { return containerView_; }
    QWidget* signGenOffView() const { return signGenOffView_; }
    MRBorderedView* signGenOnView() const { return signGenOnView_; }
    QLabel* sgTimerTxt() const { return sgTimerTxt_; }
    QLabel* sigGenLabel() const { return sigGenLabel_; }
    MRSignalGenProgressBar* progressBar() const { return progressBar_; }

    QSize sizeHint() const override { return {300, 90}; }

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void startTimer();

    MRSGSelectedIndexInfo& selectedIndexInfo_;
    MRScheduler& scheduler_;
    MRBorderedView* containerView_;
    QWidget* signGenOffView_;
    MRBorderedView* signGenOnView_;
    MRBorderedView* verticalLine_;
    QLabel* sgTimerTxt_;
    QLabel* sigGenLabel_;
    MRSignalGenProgressBar* progressBar_;
    bool isSignalGenOn_ = false;
    std::int64_t sgTimerCount_ = 0;
    std::int64_t sessionSeconds_ = kSessionSeconds;
    std::unique_ptr<MRScheduledTimer> sgTimer_;
    bool isPaused_ = false;
};
