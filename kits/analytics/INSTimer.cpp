#include "kits/analytics/INSTimer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "kits/analytics/INSLogger.h"
#include "platform/runtime/Clock.h"

namespace {
// Longer than any process lives; keeps the conversion to clock ticks in range.
constexpr double kLongestInterval = 1e9;
}  // namespace

// The repeating schedule, shared between the timer and the clock's pending item. The clock holds
// it weakly; cancelled is set under the lock by the timer's destructor, so a firing that has
// begun either hands the block on before the destructor returns or not at all.
struct INSTimer::Schedule {
    std::mutex mutex;
    bool cancelled = false;
    INSTimer* timer = nullptr;  // guarded by mutex
    std::chrono::steady_clock::duration interval{};
    std::chrono::steady_clock::duration leeway{};

    static void arm(const std::shared_ptr<Schedule>& schedule, platform::Clock::TimePoint due) {
        std::weak_ptr<Schedule> weak = schedule;
        platform::Clock::current()->scheduleWithLeeway(due, schedule->leeway, [weak, due] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->cancelled) return;
            self->timer->executeBlock();
            // From the due time, not from now, so the firings keep their rhythm.
            arm(self, due + self->interval);
        });
    }
};

INSTimer::INSTimer(double timeInterval, std::shared_ptr<platform::OperationQueue> queue,
                   std::string timerIdentifier, Block block)
    : timerIdentifier_(std::move(timerIdentifier)),
      timeInterval_(timeInterval),
      queue_(std::move(queue)),
      timerBlock_(std::move(block)) {
    scheduleTimer();
}

INSTimer::~INSTimer() {
    if (!schedule_) return;
    std::lock_guard<std::mutex> lock(schedule_->mutex);
    schedule_->cancelled = true;
    schedule_->timer = nullptr;
}

bool INSTimer::isScheduled() const {
    return schedule_ != nullptr;
}

void INSTimer::scheduleTimer() {
    // There is no background activity scheduler on this platform.
    scheduleDispatchTimer();
}

void INSTimer::scheduleDispatchTimer() {
    // A repeating timer with no positive interval would fire without pause; the interval comes
    // from the downloaded settings, so a bad one is refused rather than obeyed.
    if (!(timeInterval_ > 0.0) || !std::isfinite(timeInterval_) || !queue_) {
        INSLogger::sharedLogger().log("Timer '%s' not scheduled: interval %g seconds refused",
                                      timerIdentifier_.c_str(), timeInterval_);
        return;
    }
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(timeInterval_, kLongestInterval)));
    if (interval.count() <= 0) interval = std::chrono::steady_clock::duration(1);
    schedule_ = std::make_shared<Schedule>();
    schedule_->timer = this;
    schedule_->interval = interval;
    // The tolerance is how late a firing may come: the clock may join it to another wake-up.
    // Whole nanoseconds, the fraction cut off.
    schedule_->leeway = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min(tolerance(), kLongestInterval / 10.0) * 1e9));
    Schedule::arm(schedule_, platform::Clock::current()->now() + interval);
}

void INSTimer::executeBlock() {
    if (!timerBlock_ || !queue_) return;
    queue_->addOperation(timerBlock_);
}
