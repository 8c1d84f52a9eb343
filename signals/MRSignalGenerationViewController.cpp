/*
 * Runs the session panel: a click, when the main screen is on, toggles a session, and hover shows
 * a pointer and a white border when a click would act. Starting shows the black "on" view with the
 * timer text, a divider and the progress bar, and starts a one-second repeating timer on the
 * scheduler; each tick counts down, redraws text and bar, and ends the session at zero. Stopping,
 * by click, by stopSignalGeneration or by the countdown, resets the state, shows the "off" label
 * and tells the delegate. Pause and resume only drop and recreate the timer, leaving the count
 * where it was. The children ignore the mouse so every event reaches this widget.
 */
#include "signals/MRSignalGenerationViewController.h"

#include <QMouseEvent>
#include <chrono>

#include "core/MRQtScheduler.h"
#include "platform/app/LocalizedStrings.h"
#include "signals/MRSGSelectedIndexInfo.h"

MRSignalGenerationViewController::MRSignalGenerationViewController(
    MRSGSelectedIndexInfo& selectedIndexInfo, MRScheduler* scheduler, QWidget* parent)
    : QWidget(parent),
      selectedIndexInfo_(selectedIndexInfo),
      scheduler_(scheduler ? *scheduler : MRQtScheduler::shared()) {
    containerView_ = new MRBorderedView(this);
    signGenOffView_ = new QWidget(containerView_);
    sigGenLabel_ = new QLabel(signGenOffView_);
    sigGenLabel_->setAlignment(Qt::AlignCenter);
    sigGenLabel_->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    signGenOnView_ = new MRBorderedView(containerView_);
    sgTimerTxt_ = new QLabel(signGenOnView_);
    sgTimerTxt_->setAlignment(Qt::AlignCenter);
    sgTimerTxt_->setStyleSheet(QStringLiteral("color: white; font-size: 22px;"));
    sgTimerTxt_->setText(QStringLiteral("30 : 00"));
    verticalLine_ = new MRBorderedView(signGenOnView_);
    progressBar_ = new MRSignalGenProgressBar(signGenOnView_);
    // Without this, a child under the cursor would take the press and the enter and leave events,
    // and the panel would never see them.
    for (QWidget* w :
         std::initializer_list<QWidget*>{containerView_, signGenOffView_, sigGenLabel_,
                                         signGenOnView_, sgTimerTxt_, verticalLine_, progressBar_})
        w->setAttribute(Qt::WA_TransparentForMouseEvents);

    containerView_->setBorderWidth(2.0);
    signGenOnView_->setBackgroundColor(Qt::black);
    verticalLine_->setBackgroundColor(QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3, 1.0f));
    signGenOnView_->setHidden(true);
    signGenOffView_->setHidden(false);
    // The count starts at the default length; setSignalGenerationOn(true) resets it to
    // sessionSeconds_ anyway.
    sgTimerCount_ = kSessionSeconds;
    containerView_->setBorderColor(Qt::transparent);
    resize(sizeHint());
}

MRSignalGenerationViewController::~MRSignalGenerationViewController() = default;

void MRSignalGenerationViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QRect all(0, 0, width(), height());
    containerView_->setGeometry(all);
    signGenOffView_->setGeometry(all);
    sigGenLabel_->setGeometry(all);
    // The on view sits 2 pixels inside, the container's border width, so the border stays visible
    // around it.
    signGenOnView_->setGeometry(all.adjusted(2, 2, -2, -2));
    const int inner = signGenOnView_->width();
    const int h = signGenOnView_->height();
    // Two fifths for the timer text and three fifths for the bar with 12-pixel margins; e.g. a 300
    // by 90 panel gives an inner 296 by 86, text width 118, divider at 118, and a bar at x 130, y
    // 38, 153 wide.
    sgTimerTxt_->setGeometry(0, 0, inner * 2 / 5, h);
    verticalLine_->setGeometry(inner * 2 / 5, 8, 1, h - 16);
    progressBar_->setGeometry(inner * 2 / 5 + 12, h / 2 - 5, inner * 3 / 5 - 24, 10);
}

void MRSignalGenerationViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The label text is set on each show rather than in the constructor.
    sigGenLabel_->setText(platform::localizedString(QStringLiteral("SIGNAL_GENERATION_TAG")));
}

MROVSignalGenerationTimerStates MRSignalGenerationViewController::state() const {
    if (!isSignalGenOn_) return MROVSignalGenerationTimerStates::Stop;
    return isPaused_ ? MROVSignalGenerationTimerStates::Pause
                     : MROVSignalGenerationTimerStates::Start;
}

void MRSignalGenerationViewController::startTimer() {
    // Assigning replaces any previous handle; pause and stop reset this handle to end the ticks.
    sgTimer_ = scheduler_.every(std::chrono::milliseconds(1000), [this] { showTimerTick(); });
}

void MRSignalGenerationViewController::setSignalGenerationOn(bool on) {
    isSignalGenOn_ = on;
    if (on) {
        // A session always starts from the full length, not from where a previous one stopped.
        sgTimerCount_ = sessionSeconds_;
        startTimer();
        signGenOnView_->setHidden(false);
        signGenOffView_->setHidden(true);
        containerView_->setBorderColor(Qt::transparent);
    } else {
        sgTimerCount_ = 0;
        sgTimer_.reset();
        isPaused_ = false;
        // The idle text is always 30 : 00, whatever sessionSeconds_ is.
        showTimerText(30, 0);
        signGenOnView_->setHidden(true);
        signGenOffView_->setHidden(false);
    }
}

void MRSignalGenerationViewController::setSessionSeconds(std::int64_t seconds) {
    if (seconds <= 0) return;
    sessionSeconds_ = seconds;
    progressBar_->setSessionSeconds(seconds);
}

void MRSignalGenerationViewController::showTimerText(std::int64_t minutes, std::int64_t seconds) {
    sgTimerTxt_->setText(QString::asprintf("%02lld : %02lld", static_cast<long long>(minutes),
                                           static_cast<long long>(seconds)));
}

void MRSignalGenerationViewController::showTimerTick() {
    // The first tick comes one second after start and shows one second less; e.g. 1800 becomes
    // 1799, shown as 29 : 59.
    --sgTimerCount_;
    const std::int64_t minutes = sgTimerCount_ / 60;
    const std::int64_t seconds = sgTimerCount_ - minutes * 60;
    showTimerText(minutes, seconds);
    progressBar_->setTimerValue(sgTimerCount_);
    // Stops only when the count reaches exactly zero while a session is on, and tells the delegate
    // just as a click does.
    if (sgTimerCount_ == 0 && isSignalGenOn_) {
        setSignalGenerationOn(false);
        if (delegate) delegate->ovSignalGenerationStopped(this);
    }
}

void MRSignalGenerationViewController::pauseSignalGeneration() {
    // Pausing twice, or with no session, does nothing.
    if (!isSignalGenOn_ || isPaused_) return;
    isPaused_ = true;
    sgTimer_.reset();
}

void MRSignalGenerationViewController::resumeSignalGeneration() {
    if (!isSignalGenOn_ || !isPaused_) return;
    // A fresh timer waits a full second before its first tick, so a pause inside a second loses
    // that part of the second.
    startTimer();
    isPaused_ = false;
}

void MRSignalGenerationViewController::stopSignalGeneration() {
    if (!isSignalGenOn_) return;
    setSignalGenerationOn(false);
    if (delegate) delegate->ovSignalGenerationStopped(this);
}

void MRSignalGenerationViewController::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // Hover feedback is given only while the main screen is on, and the white border only when a
    // click would start a session.
    if (!isMainScreenON) return;
    if (isSignalGenOn_) {
        setCursor(Qt::PointingHandCursor);
        containerView_->setBorderColor(Qt::transparent);
    } else if (selectedIndexInfo_.isAnyIndexSet()) {
        setCursor(Qt::PointingHandCursor);
        containerView_->setBorderColor(Qt::white);
    }
}

void MRSignalGenerationViewController::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
    containerView_->setBorderColor(Qt::transparent);
}

void MRSignalGenerationViewController::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // Only the primary button starts or stops a session.
    if (event->button() != Qt::LeftButton) return;
    if (!isMainScreenON) return;
    if (isSignalGenOn_) {
        // Stopping needs no band selected, so a session can always be ended; starting below needs
        // one.
        setCursor(Qt::ArrowCursor);
        containerView_->setBorderColor(Qt::transparent);
        setSignalGenerationOn(false);
        if (delegate) delegate->ovSignalGenerationStopped(this);
    } else {
        if (!selectedIndexInfo_.isAnyIndexSet()) return;
        setCursor(Qt::ArrowCursor);
        containerView_->setBorderColor(Qt::transparent);
        setSignalGenerationOn(true);
        if (delegate) delegate->ovSignalGenerationStarted(this);
    }
}
