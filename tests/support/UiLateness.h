#pragma once
// How late a repeating timer of the calling thread fires, at worst: what a user feels as a window
// that does not answer. The thread must run a Qt event loop for the timer to tick.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace testsupport {

class UiLateness {
public:
    UiLateness() {
        timer_.setInterval(kPeriodMs);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_ - kPeriodMs);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    // Counts the wait since the last tick too: a thread that never came back is late as well.
    qint64 worstMs() const { return std::max(worst_, clock_.elapsed() - last_ - kPeriodMs); }

private:
    static constexpr int kPeriodMs = 10;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

}  // namespace testsupport
