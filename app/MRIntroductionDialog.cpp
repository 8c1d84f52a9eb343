/*
 * A sheet with a centred message and a progress bar driven by a repeating scheduler timer.
 * viewDidLoad starts the timer, viewWillAppear picks the message from signingIn_, and the
 * presenter calls stopProgressCounter to cancel the timer and reset the count.
 */
#include "app/MRIntroductionDialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"

MRIntroductionDialog::MRIntroductionDialog(MRScheduler& scheduler, QWidget* parent)
    : MRSheet(parent), scheduler_(scheduler) {
    setObjectName("IntroductionDialog");
    auto* layout = new QVBoxLayout(this);
    introMsg_ = new QLabel(this);
    introMsg_->setObjectName("introMsg");
    introMsg_->setAlignment(Qt::AlignCenter);
    introMsg_->setWordWrap(true);
    indicator_ = new QProgressBar(this);
    indicator_->setObjectName("indicator");
    // progressCounter only ever sets 0 to 99, so this range fills the bar once per cycle.
    indicator_->setRange(0, 99);
    indicator_->setTextVisible(false);
    layout->addWidget(introMsg_);
    layout->addWidget(indicator_);
    setAutoFillBackground(true);
    resize(480, 160);
}

MRIntroductionDialog::~MRIntroductionDialog() = default;

void MRIntroductionDialog::viewDidLoad() {
    startProgressTimer();
}

void MRIntroductionDialog::viewWillAppear() {
    introMsg_->setText(
        MRLocalizedString(signingIn_ ? "INTRODUCTION_MSG" : "INTRODUCTION_WELCOME_MSG"));
}

void MRIntroductionDialog::setSigningIn(bool signingIn) {
    signingIn_ = signingIn;
    // Only a presented sheet refreshes now; otherwise viewWillAppear reads the new flag when the
    // sheet is shown.
    if (isPresented()) viewWillAppear();
}

void MRIntroductionDialog::startProgressTimer() {
    // A second call keeps the running timer instead of adding another one.
    if (progressTimer_ != nullptr) return;
    progressTimer_ = scheduler_.every(kProgressInterval, [this] { progressCounter(); });
}

void MRIntroductionDialog::progressCounter() {
    // At 100 the count restarts: the ticks set 98, then 99, then 0, so one cycle is 100 ticks,
    // about 3.3 s at 33 ms each.
    if (counter_ >= 100) counter_ = 0;
    indicator_->setValue(counter_);
    ++counter_;
}

void MRIntroductionDialog::stopProgressCounter() {
    if (progressTimer_ != nullptr && progressTimer_->isValid()) {
        progressTimer_->invalidate();
        progressTimer_.reset();
    }
    // The count resets even when no timer was running, so the next start begins at 0.
    counter_ = 0;
}
