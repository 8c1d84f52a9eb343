#include "signals/MRLeftRightWaves.h"

#include <chrono>

#include "core/MRQtScheduler.h"
#include "signals/MRImages.h"

namespace {
constexpr int kFrameSize = 256;
constexpr int kBottom = 22;  // distance of the frame from the view's bottom edge
constexpr int kLeftX = -8;
constexpr int kRightX = 88;
}  // namespace

MRLeftRightWaves::MRLeftRightWaves(QWidget* parent, MRScheduler* scheduler)
    : QWidget(parent), scheduler_(scheduler ? *scheduler : MRQtScheduler::shared()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    wavesView_ = new QLabel(this);
    wavesView_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

MRLeftRightWaves::~MRLeftRightWaves() = default;

void MRLeftRightWaves::startWavesWithActivateLeft(bool activateLeft) {
    isLeft_ = activateLeft;
    curIndexWave_ = 0;
    show_ = true;
    active_ = true;
    setHidden(false);
    placeWavesView();
    if (!waveTimer_)
        waveTimer_ =
            scheduler_.every(std::chrono::milliseconds(20), [this] { waveTimerFunction(); });
}

void MRLeftRightWaves::stopWaves() {
    if (!active_) return;
    show_ = false;
    active_ = false;
    setHidden(true);
    // A stopped view has nothing to animate; the next start runs the timer again.
    waveTimer_.reset();
}

void MRLeftRightWaves::waveTimerFunction() {
    if (!show_) return;
    if (isLeft_) {
        if (curIndexWave_ >= kFrameCount) curIndexWave_ = 0;
        showPulseImage(curIndexWave_);
        ++curIndexWave_;
    } else {
        // Frame 0 is never shown on the right: 53 frames a cycle.
        if (curIndexWave_ <= 0) curIndexWave_ = kFrameCount - 1;
        showPulseImage(curIndexWave_);
        --curIndexWave_;
    }
}

void MRLeftRightWaves::showPulseImage(int n) {
    lastShownFrame_ = n;
    if (n < 0 || n >= kFrameCount) {
        wavesView_->setPixmap(MRImageNamed(QStringLiteral("pulse-%1").arg(n)));
        return;
    }
    QPixmap& frame = frames_[static_cast<size_t>(n)];
    if (frame.isNull()) frame = MRImageNamed(QStringLiteral("pulse-%1").arg(n));
    wavesView_->setPixmap(frame);
}

QRect MRLeftRightWaves::wavesFrameFromBottom() const {
    const QRect g = wavesView_->geometry();
    return {g.x(), height() - g.y() - g.height(), g.width(), g.height()};
}

void MRLeftRightWaves::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (active_) placeWavesView();
}

void MRLeftRightWaves::placeWavesView() {
    const int x = isLeft_ ? kLeftX : kRightX;
    wavesView_->setGeometry(x, height() - kBottom - kFrameSize, kFrameSize, kFrameSize);
}
