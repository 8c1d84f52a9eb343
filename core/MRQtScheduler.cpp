#include "core/MRQtScheduler.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace {

// The QTimer lives on the heap: a tick may destroy its own timer, so the QTimer is stopped at
// once and deleted only when control is back in the event loop.
class QtRepeatingTimer final : public MRScheduledTimer {
public:
    QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> work)
        : timer_(new QTimer), work_(std::move(work)) {
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // A copy: the work may destroy this timer, and with it work_.
            if (auto tick = work_) tick();
        });
        timer_->start(std::max(interval, std::chrono::milliseconds(0)));
    }
    ~QtRepeatingTimer() override {
        if (!timer_) return;
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();
    }
    QtRepeatingTimer(const QtRepeatingTimer&) = delete;
    QtRepeatingTimer& operator=(const QtRepeatingTimer&) = delete;

    void invalidate() override {
        if (timer_) timer_->stop();
    }
    bool isValid() const override { return timer_ && timer_->isActive(); }

private:
    QPointer<QTimer> timer_;
    std::function<void()> work_;
};

}  // namespace

MRQtScheduler& MRQtScheduler::shared() {
    // Never destroyed: as a static it would be destroyed at exit, after the application
    // object it hands work to.
    static auto* scheduler = new MRQtScheduler;
    return *scheduler;
}

void MRQtScheduler::after(std::chrono::milliseconds delay, std::function<void()> work) {
    QTimer::singleShot(std::max(delay, std::chrono::milliseconds(0)), Qt::PreciseTimer, this,
                       std::move(work));
}

std::unique_ptr<MRScheduledTimer> MRQtScheduler::every(std::chrono::milliseconds interval,
                                                       std::function<void()> work) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(work));
}
