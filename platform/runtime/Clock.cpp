#include "platform/runtime/Clock.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/runtime/ThreadStartHook.h"

namespace platform {
namespace {

// One thread that runs scheduled items when they fall due.
class RealClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTimePoint wallNow() const override { return std::chrono::system_clock::now(); }

    void schedule(TimePoint due, Work work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        pending_.emplace(due, std::move(work));
        cv_.notify_one();
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "orvane-timer");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            runThreadStartHook();
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                cv_.wait_until(lock, first->first);
                continue;
            }
            Work work = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            runThreadStartHook();  // a thread older than the hook gets it before this work
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<TimePoint, Work> pending_;  // equal keys keep their insertion order
    bool started_ = false;
};

std::mutex& currentMutex() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<Clock>& currentClock() {
    static auto* clock = new std::shared_ptr<Clock>(Clock::real());
    return *clock;
}

}  // namespace

std::shared_ptr<Clock> Clock::real() {
    // Never destroyed: its timer thread outlives every static destructor.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
    return *clock;
}

std::shared_ptr<Clock> Clock::current() {
    std::lock_guard<std::mutex> lock(currentMutex());
    return currentClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> lock(currentMutex());
    currentClock() = clock ? std::move(clock) : real();
}

}  // namespace platform
