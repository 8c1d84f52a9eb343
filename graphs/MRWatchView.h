#pragma once
// The small metronome gauge shown beside the headphone switch while the headphones are on:
// five tick marks, a hub and one needle that steps once a second through seven positions,
// left to right and back. The face (marks, the seven needles, the hub) is built once when the
// view is made; painting only draws it, showing the needle of the current position.
// Coordinates are the view's own, y growing downwards, fixed whatever the view's size.
// The view owns its timer; the scheduler (the application's when none is given) must outlive
// the view. Main thread only.

#include <QPainterPath>
#include <QWidget>
#include <array>
#include <memory>

#include "core/MRScheduler.h"

class MRWatchView : public QWidget {
public:
    static constexpr int kDialCount = 7;

    explicit MRWatchView(QWidget* parent = nullptr, MRScheduler* scheduler = nullptr);
    ~MRWatchView() override;

    // true starts the needle (no needle until the first tick) and shows the view;
    // false stops it and hides the view. A call in the state it asks for does nothing.
    void showActiveWatch(bool isOn);
    // Hides the view without touching the timer or the needle.
    void hideView();
    // One step of the needle; the timer's action.
    void clockTimerFunction();

    bool isWatchActive() const { return isWatchActive_; }
    bool isClockBack() const { return isClockBack_; }
    int clockIndex() const { return clockIndex_; }
    bool isTimerRunning() const { return clockTimer_ && clockTimer_->isValid(); }
    // The needle shown: 0 .. 6, or -1 for none.
    int visibleDial() const;

    // The needle outline at position k (0 .. 6), in view coordinates.
    const QPainterPath& dialPath(int k) const { return dials_.at(static_cast<size_t>(k)); }

    static QPainterPath makeHandPath(double degrees);

    QSize sizeHint() const override { return {200, 80}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateDials();

    bool isWatchActive_ = false;
    bool isClockBack_ = false;
    int clockIndex_ = -1;
    MRScheduler& scheduler_;
    std::unique_ptr<MRScheduledTimer> clockTimer_;

    std::array<QPainterPath, 5> ticks_;
    std::array<QPainterPath, kDialCount> dials_;
    std::array<bool, kDialCount> dialVisible_{};
    QPainterPath hub_;
};
