#pragma once
// MRRepeatingTimer on a QTimer of the calling thread's event loop (main thread in the
// application). A QTimer keeps firing while a modal alert runs its own event loop.
// The timer may be destroyed from inside its own tick: the QTimer is stopped at once and
// deleted once control is back in the event loop.

#include <QPointer>
#include <QTimer>

#include "core/MRRepeatingTimer.h"

class MRQtRepeatingTimer final : public MRRepeatingTimer {
public:
    MRQtRepeatingTimer() : timer_(new QTimer) {
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // A copy: the tick may destroy this timer, and with it tick_.
            if (auto tick = tick_) tick();
        });
    }
    ~MRQtRepeatingTimer() override {
        if (!timer_) return;
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();
    }
    MRQtRepeatingTimer(const MRQtRepeatingTimer&) = delete;
    MRQtRepeatingTimer& operator=(const MRQtRepeatingTimer&) = delete;

    void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
        tick_ = std::move(tick);
        timer_->start(interval);
    }
    void stop() override { timer_->stop(); }
    bool isActive() const override { return timer_ && timer_->isActive(); }

private:
    QPointer<QTimer> timer_;
    std::function<void()> tick_;
};

inline MRTimerFactory defaultTimerFactory() {
    return [] { return std::make_unique<MRQtRepeatingTimer>(); };
}
