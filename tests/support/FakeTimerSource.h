#pragma once
// Hand-driven timers for tests: every timer the factory makes is recorded; fire() runs a tick
// of an active timer at once, so an 1800-second countdown runs in microseconds.
// Thread: the test's thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/MRRepeatingTimer.h"

namespace testsupport {

class FakeTimerSource {
public:
    struct State {
        bool active = false;
        int starts = 0;
        std::chrono::milliseconds interval{0};
        std::function<void()> tick;
        bool destroyed = false;
    };

    class Timer final : public MRRepeatingTimer {
    public:
        explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Timer() override {
            state_->active = false;
            state_->destroyed = true;
        }
        void start(std::chrono::milliseconds interval, std::function<void()> tick) override {
            state_->active = true;
            ++state_->starts;
            state_->interval = interval;
            state_->tick = std::move(tick);
        }
        void stop() override { state_->active = false; }
        bool isActive() const override { return state_->active; }

    private:
        std::shared_ptr<State> state_;
    };

    MRTimerFactory factory() {
        return [this] {
            auto state = std::make_shared<State>();
            timers_.push_back(state);
            return std::make_unique<Timer>(state);
        };
    }

    // Timers made so far, in creation order.
    const std::vector<std::shared_ptr<State>>& timers() const { return timers_; }

    // Number of timers that are currently running.
    int activeCount() const {
        int n = 0;
        for (const auto& t : timers_) n += t->active ? 1 : 0;
        return n;
    }

    // Runs one tick of every active timer (each at most once); answers how many ticked.
    int fireAll() {
        int n = 0;
        auto snapshot = timers_;
        for (const auto& t : snapshot) {
            if (t->active && t->tick) {
                ++n;
                auto tick = t->tick;
                tick();
            }
        }
        return n;
    }

    // Runs `count` ticks of timer i while it stays active; answers the ticks run.
    int fire(size_t i, int count = 1) {
        int n = 0;
        for (int k = 0; k < count && i < timers_.size(); ++k) {
            auto t = timers_[i];
            if (!t->active || !t->tick) break;
            auto tick = t->tick;
            tick();
            ++n;
        }
        return n;
    }

private:
    std::vector<std::shared_ptr<State>> timers_;
};

}  // namespace testsupport
