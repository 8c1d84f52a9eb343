/*
 * Animates one of two sides by stepping a frame index on a 20 ms scheduler timer and showing
 * cached pixmaps in a child label. startWavesWithActivateLeft sets the side and places the label.
 * waveTimerFunction advances the index and calls showPulseImage, which decodes and scales each
 * frame on first use. placeWavesView recomputes the label's rectangle from the view's scale and
 * drops the cache when the label's size changes, and stopWaves hides the view and destroys the
 * timer.
 */
#include "signals/MRLeftRightWaves.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/MRQtScheduler.h"
#include "signals/MRImages.h"

namespace {
// Design-size x offsets of the frame. The left frame overhangs the view's left edge by 8; on the
// right, 88 + 256 = 344 puts the frame's right edge on the view's right edge.
constexpr int kLeftX = -8;
constexpr int kRightX = 88;
}  // namespace

MRLeftRightWaves::MRLeftRightWaves(QWidget* parent, MRScheduler* scheduler)
    : QWidget(parent), scheduler_(scheduler ? *scheduler : MRQtScheduler::shared()) {
    // Mouse events pass through both the view and its label to the widgets below, such as the ear
    // hit areas.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    wavesView_ = new QLabel(this);
    wavesView_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

MRLeftRightWaves::~MRLeftRightWaves() = default;

void MRLeftRightWaves::startWavesWithActivateLeft(bool activateLeft) {
    isLeft_ = activateLeft;
    // Each start restarts the cycle: the left side's first step shows frame 0, and the right
    // side's first step wraps 0 to 53.
    curIndexWave_ = 0;
    show_ = true;
    active_ = true;
    setHidden(false);
    placeWavesView();
    // One timer serves every start; restarting while running only changes the side and the frame
    // index.
    if (!waveTimer_)
        waveTimer_ =
            scheduler_.every(std::chrono::milliseconds(20), [this] { waveTimerFunction(); });
}

void MRLeftRightWaves::stopWaves() {
    // A second stop, or a stop before any start, does nothing. The cached frames and
    // lastShownFrame_ are kept.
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
        // Left side: frames 0, 1, …, 53, then back to 0, which gives 54 frames a cycle.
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
    // A number outside 0–53 is loaded on every call and is neither cached nor scaled.
    if (n < 0 || n >= kFrameCount) {
        wavesView_->setPixmap(MRImageNamed(QStringLiteral("pulse-%1").arg(n)));
        return;
    }
    QPixmap& frame = frames_[static_cast<size_t>(n)];
    if (frame.isNull()) {
        frame = MRImageNamed(QStringLiteral("pulse-%1").arg(n));
        // Scaled here once, not by the label on every frame.
        const QSize size = wavesView_->size();
        // A frame already at the label's size, or a label with no size yet, is kept as decoded.
        if (!frame.isNull() && size != frame.deviceIndependentSize().toSize() && !size.isEmpty()) {
            const qreal ratio = devicePixelRatioF();
            // The frame is scaled to device pixels and tagged with the ratio, so a 128-point label
            // at ratio 2 gets 256-pixel frames drawn sharp.
            frame = frame.scaled(size * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            frame.setDevicePixelRatio(ratio);
        }
    }
    wavesView_->setPixmap(frame);
}

QRect MRLeftRightWaves::wavesFrameFromBottom() const {
    const QRect g = wavesView_->geometry();
    // At the design size the label sits at y 22, 256 high, in a 300-high view, so this gives 300 -
    // 22 - 256 = 22, which is kFrameBottom.
    return {g.x(), height() - g.y() - g.height(), g.width(), g.height()};
}

void MRLeftRightWaves::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A stopped view is left alone; the next start places the label.
    if (active_) placeWavesView();
}

qreal MRLeftRightWaves::scaleFor(const QSize& size) {
    // For example, 172 x 225 gives min(1, 0.5, 0.75) = 0.5. The width term normally rules, since
    // the owner sizes the height to keep it so.
    return std::min(
        {1.0, size.width() / qreal(kDesignWidth), size.height() / qreal(kDesignHeight)});
}

void MRLeftRightWaves::placeWavesView() {
    const qreal scale = scaleFor(size());
    // At scale 0.5 the side is 128, the right x is 44 and the bottom gap is 11, so the label's top
    // is height() - 139.
    const int side = static_cast<int>(std::lround(kFrameSize * scale));
    const int x = static_cast<int>(std::lround((isLeft_ ? kLeftX : kRightX) * scale));
    const int bottom = static_cast<int>(std::lround(kFrameBottom * scale));
    wavesView_->setGeometry(x, height() - bottom - side, side, side);
    if (frameSize_ != wavesView_->size()) {
        // Frames scaled for another size would show blurred or cut: scale them again as shown.
        frameSize_ = wavesView_->size();
        frames_ = {};
        // The frame on screen is shown again at once at the new size; frames are not redrawn while
        // stopped.
        if (lastShownFrame_ >= 0 && active_) showPulseImage(lastShownFrame_);
    }
}
