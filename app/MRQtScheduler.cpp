/*
 * Runs scheduler work on Qt timers with precise timing: one-shot work through QTimer::singleShot
 * tied to the scheduler object, repeating work through a timer owned by the returned handle.
 */
#include "app/MRQtScheduler.h"

#include <QTimer>
#include <cmath>

namespace {

int toMilliseconds(double seconds) {
    // Negative delays become 0; the result is rounded, so 0.0015 seconds gives 2 ms.
    return static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0));
}

class QtRepeatingTimer final : public MRScheduledTimer {
public:
    QtRepeatingTimer(double interval, std::function<void()> work) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(toMilliseconds(interval));
        // The timer is the connection's context, so work cannot run once the handle, and the timer
        // with it, is destroyed.
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(work));
        timer_.start();
    }
    void invalidate() override { timer_.stop(); }
    // Valid means still running: false after invalidate.
    bool isValid() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

}  // namespace

void MRQtScheduler::after(double seconds, std::function<void()> work) {
    // With the scheduler as context, work still pending when the scheduler is destroyed never
    // runs.
    QTimer::singleShot(toMilliseconds(seconds), Qt::PreciseTimer, this, std::move(work));
}

std::unique_ptr<MRScheduledTimer> MRQtScheduler::every(double interval,
                                                       std::function<void()> work) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(work));
}
