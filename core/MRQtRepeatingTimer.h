#pragma once
// MRRepeatingTimer on a QTimer of the calling thread's event loop (main thread in the
// application). A QTimer keeps firing while a modal alert runs its own event loop.

#include <QTimer>

#include "core/MRRepeatingTimer.h"

class MRQtRepeatingTimer final : public MRRepeatingTimer {
public:
    MRQtRepeatingTimer() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            if (tick_) tick_();
        });
    }

    void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
        tick_ = std::move(tick);
        timer_.start(interval);
    }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> tick_;
};

inline MRTimerFactory defaultTimerFactory() {
    return [] { return std::make_unique<MRQtRepeatingTimer>(); };
}
