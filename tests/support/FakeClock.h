#pragma once
// A clock for the kits' tests that moves only when told: advance() runs the scheduled work that
// falls due, in time order (items due together in scheduling order), with now() at each item's
// due time. wallNow() moves with now(), from a fixed date, so dates in requests and files are
// known in advance; stepWall() moves it alone (a clock set back or forward). sinceBoot() moves
// with now() too, from the real time since boot as the clock was made (so that a real process's
// time since boot compares with it), and bootId() is the real boot's until setBootId() (a reboot).
//
// With Mode::RunWhenScheduled, time jumps to each item's due time as soon as it is scheduled and
// the item runs at once, on the scheduling thread: for tests that want every delay skipped but
// still recorded.
//
// ScopedFakeClock makes a fake the process's current clock for a scope and puts the previous
// one back afterwards.
//
// Thread: any. Work runs on the thread that calls advance() (or schedules, in RunWhenScheduled).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Clock.h"

namespace testsupport {

class FakeClock final : public platform::Clock {
public:
    enum class Mode { Manual, RunWhenScheduled };

    // 2023-11-14 22:13:20 UTC.
    static constexpr std::chrono::seconds kWallStart{1700000000};

    explicit FakeClock(Mode mode = Mode::Manual) : mode_(mode) {}

    TimePoint now() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    WallTimePoint wallNow() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return WallTimePoint(kWallStart) + wallStep_ +
               std::chrono::duration_cast<WallTimePoint::duration>(now_ - start_);
    }
    std::chrono::nanoseconds sinceBoot() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return bootStart_ + std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_);
    }
    std::string bootId() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return bootId_;
    }
    // The wall clock set back (negative) or forward by `by`; nothing else moves.
    void stepWall(std::chrono::system_clock::duration by) {
        std::lock_guard<std::mutex> lock(mutex_);
        wallStep_ += by;
    }
    // Another boot: its identity, and time since boot starting again from `since`.
    void setBoot(std::string id, std::chrono::nanoseconds since) {
        std::lock_guard<std::mutex> lock(mutex_);
        bootId_ = std::move(id);
        bootStart_ = since - std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_);
    }

    // Work with leeway runs at its due time, which the leeway allows; the leeway is recorded.
    void scheduleWithLeeway(TimePoint due, std::chrono::steady_clock::duration leeway,
                            Work work) override {
        scheduleItem(due, leeway, std::move(work));
    }
    void schedule(TimePoint due, Work work) override {
        scheduleItem(due, std::chrono::steady_clock::duration::zero(), std::move(work));
    }

    // Moves time forward by `by`, running what falls due on the way (including items that
    // running items schedule within the span).
    void advance(std::chrono::steady_clock::duration by) {
        TimePoint target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            target = now_ + by;
        }
        for (;;) {
            Work work;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto first = pending_.begin();
                if (first == pending_.end() || first->first > target) {
                    now_ = std::max(now_, target);
                    return;
                }
                now_ = std::max(now_, first->first);
                work = std::move(first->second);
                pending_.erase(first);
            }
            work();
        }
    }

    // Every delay asked for so far (due time minus now() when scheduled), in scheduling order.
    std::vector<std::chrono::steady_clock::duration> delays() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return delays_;
    }
    // The leeway each of them was given (zero for plain schedule()), in the same order.
    std::vector<std::chrono::steady_clock::duration> leeways() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return leeways_;
    }
    size_t pendingCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    // Waits, in real time, until `count` items have been scheduled in all: work is often
    // scheduled from another thread, and time must not be moved before it is.
    bool waitForScheduled(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return delays_.size() >= count; });
    }

private:
    void scheduleItem(TimePoint due, std::chrono::steady_clock::duration leeway, Work work) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delays_.push_back(due - now_);
            leeways_.push_back(leeway);
            if (mode_ == Mode::Manual) {
                pending_.emplace(due, std::move(work));
                cv_.notify_all();
                return;
            }
            now_ = std::max(now_, due);
            cv_.notify_all();
        }
        work();
    }

    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    const TimePoint start_{std::chrono::hours(1)};
    TimePoint now_{start_};
    std::chrono::system_clock::duration wallStep_{0};
    std::chrono::nanoseconds bootStart_{platform::Clock::real()->sinceBoot()};
    std::string bootId_{platform::Clock::real()->bootId()};
    std::multimap<TimePoint, Work> pending_;  // equal keys keep their insertion order
    std::vector<std::chrono::steady_clock::duration> delays_;
    std::vector<std::chrono::steady_clock::duration> leeways_;
};

class ScopedFakeClock {
public:
    explicit ScopedFakeClock(FakeClock::Mode mode = FakeClock::Mode::Manual)
        : clock(std::make_shared<FakeClock>(mode)), previous_(platform::Clock::current()) {
        platform::Clock::setCurrent(clock);
    }
    ~ScopedFakeClock() { platform::Clock::setCurrent(previous_); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    const std::shared_ptr<FakeClock> clock;

private:
    std::shared_ptr<platform::Clock> previous_;
};

}  // namespace testsupport
