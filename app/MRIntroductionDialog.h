#pragma once
// The introduction sheet shown at start-up, while the application signs in with the stored
// credentials or, without any, until the sign-in sheet comes: a message and a progress bar that
// runs 0..99 in a loop on a 1/30 s timer until the presenter stops it. Never dismisses itself.
//
// Thread: main thread only. Owns its progress timer.

#include <chrono>
#include <memory>

#include "app/MRSheet.h"
#include "core/MRScheduler.h"

class QLabel;
class QProgressBar;

class MRIntroductionDialog final : public MRSheet {
    Q_OBJECT

public:
    // 1/30 s, to the millisecond a timer counts in.
    static constexpr std::chrono::milliseconds kProgressInterval{1000 / 30};

    explicit MRIntroductionDialog(MRScheduler& scheduler, QWidget* parent = nullptr);
    ~MRIntroductionDialog() override;

    // Whether stored credentials are being tried: only then does the message say it signs in.
    void setSigningIn(bool signingIn);

    void startProgressTimer();
    void progressCounter();
    void stopProgressCounter();

    int counter() const { return counter_; }
    bool hasProgressTimer() const { return progressTimer_ != nullptr; }
    QLabel* introMsg() const { return introMsg_; }
    QProgressBar* indicator() const { return indicator_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    MRScheduler& scheduler_;
    QLabel* introMsg_ = nullptr;
    QProgressBar* indicator_ = nullptr;
    std::unique_ptr<MRScheduledTimer> progressTimer_;
    int counter_ = 0;
    bool signingIn_ = false;
};
