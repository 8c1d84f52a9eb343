#pragma once
// The animated sound waves beside the ear buttons. Once started for one ear it cycles through
// the frames "pulse-0" .. "pulse-53" (rising on the left, falling on the right) every 0.02 s
// until stopped and hidden. Each frame is decoded once, on first show, and kept for the view's
// life (54 frames of 256 x 256, about 14 MB): they do not all fit Qt's pixmap cache, and
// decoding a PNG every 0.02 s kept a core busy. The frame's place is given for the view's design
// size (kDesignWidth x kDesignHeight); a smaller view shows the same layout scaled down, the
// frames scaled once to it, so the owner can fit the waves whole into whatever room it has.
// Held and driven by the ear controls. Owns its frame timer and image view; the scheduler (the
// application's when none is given) must outlive the view. Main thread only.

#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <memory>

#include "core/MRScheduler.h"

class MRLeftRightWaves : public QWidget {
public:
    static constexpr int kFrameCount = 54;
    static constexpr int kDesignWidth = 344;
    static constexpr int kDesignHeight = 300;
    // The frame image's side and its distance from the view's bottom, at the design size.
    static constexpr int kFrameSize = 256;
    static constexpr int kFrameBottom = 22;

    explicit MRLeftRightWaves(QWidget* parent = nullptr, MRScheduler* scheduler = nullptr);
    ~MRLeftRightWaves() override;

    // Starts (or restarts) the waves on the left (true) or right (false) side and shows them.
    void startWavesWithActivateLeft(bool activateLeft);
    // Stops and hides running waves; nothing when not running.
    void stopWaves();
    // One frame step; the timer's action. Nothing while stopped.
    void waveTimerFunction();
    // Shows frame n.
    void showPulseImage(int n);

    bool isActive() const { return active_; }
    bool isLeft() const { return isLeft_; }
    int curIndexWave() const { return curIndexWave_; }
    int lastShownFrame() const { return lastShownFrame_; }
    const QLabel* wavesView() const { return wavesView_; }
    // The frame rectangle of the image view, with y measured upwards from the view's bottom.
    QRect wavesFrameFromBottom() const;

    // The view's scale against its design size: 1 at that size or larger.
    static qreal scaleFor(const QSize& size);

    QSize sizeHint() const override { return {kDesignWidth, kDesignHeight}; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeWavesView();

    QLabel* wavesView_ = nullptr;              // child, owned by Qt
    std::array<QPixmap, kFrameCount> frames_;  // null until first shown at the current scale
    QSize frameSize_;                          // what frames_ were scaled to
    int curIndexWave_ = 0;
    bool isLeft_ = false;
    bool active_ = false;
    bool show_ = false;
    int lastShownFrame_ = -1;
    MRScheduler& scheduler_;
    std::unique_ptr<MRScheduledTimer> waveTimer_;
};
