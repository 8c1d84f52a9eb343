#pragma once
// The signal-generation area: the session panel with its pause and resume buttons, whose
// delegate it is. A start posts kOVSignalGenerationNotification true (the other screens lock
// and the nine-band screen plays the loudest selected band), then kOVLeftRightButtonsNotification
// with that band's ear, which the session makes the active one (the ear buttons show it), and
// then saves the levels to the service; a stop posts false and stops the tone; pause freezes the
// countdown and stops the tone, resume restarts the countdown and replays the loudest band; both
// post nothing. The headphones going off end a running or paused session. Owns the three controls;
// the selection state, the player and the save action are not owned and must outlive it. Main
// thread only.

#include <QWidget>
#include <functional>
#include <vector>

#include "core/MRScheduler.h"
#include "platform/runtime/NotificationCenter.h"
#include "signals/MRPauseButtonViewController.h"
#include "signals/MRResumeButtonViewController.h"
#include "signals/MRSignalGenerationViewController.h"

class MRSGSelectedIndexInfo;
class MRSoundPlayer;

class MRSignalGenerationRootViewController : public QWidget,
                                             private MRSignalGenerationViewControllerDelegate,
                                             private MRPauseButtonViewControllerDelegate,
                                             private MRResumeButtonViewControllerDelegate {
public:
    // The shared selection and player; a start saves through the shared session manager.
    explicit MRSignalGenerationRootViewController(QWidget* parent = nullptr);
    // saveDbrOnServer sends the current levels to the service; its outcome is not awaited.
    MRSignalGenerationRootViewController(MRSGSelectedIndexInfo& selectedIndexInfo,
                                         MRSoundPlayer& soundPlayer,
                                         std::function<void()> saveDbrOnServer,
                                         MRScheduler* scheduler = nullptr,
                                         QWidget* parent = nullptr);
    ~MRSignalGenerationRootViewController() override;

    void ovMainScreenNotification(const platform::Notification& notification);
    void ovHeadPhoneStateNotification(const platform::Notification& notification);

    bool isMainScreenON() const { return isMainScreenON_; }
    MRSignalGenerationViewController* sigGenVC() const { return sigGenVC_; }
    MRPauseButtonViewController* pauseVC() const { return pauseVC_; }
    MRResumeButtonViewController* resumeVC() const { return resumeVC_; }

    QSize sizeHint() const override { return {300, 150}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void ovSignalGenerationStarted(MRSignalGenerationViewController* sender) override;
    void ovSignalGenerationStopped(MRSignalGenerationViewController* sender) override;
    void ovSignalGenerationPaused(MRPauseButtonViewController* sender) override;
    void ovSignalGenerationResumed(MRResumeButtonViewController* sender) override;
    void postSignalGenerationState(bool isOn);

    bool isMainScreenON_ = false;
    MRSGSelectedIndexInfo& selectedIndexInfo_;
    MRSoundPlayer& mrSoundPlayer_;
    std::function<void()> saveDbrOnServer_;
    MRSignalGenerationViewController* sigGenVC_;
    MRPauseButtonViewController* pauseVC_;
    MRResumeButtonViewController* resumeVC_;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
