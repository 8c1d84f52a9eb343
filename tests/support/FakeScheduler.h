#pragma once
// A hand-moved clock for MRScheduler: nothing runs until the test advances time; then every
// one-shot and repeating piece of work whose moment has come runs in time order (work due at
// the same moment in the order it was scheduled), with now() set to its moment. Repeating work
// runs once per interval that has passed. Every repeating timer made is remembered, so a test
// can tell how many were made and at which interval.
//
// Thread: the test's thread only.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/MRScheduler.h"

namespace testsupport {

class FakeScheduler final : public MRScheduler {
public:
    using Duration = std::chrono::milliseconds;

    struct Repeating {
        Duration interval;
        bool live;
    };

    // Time since the scheduler was made.
    Duration now() const { return now_; }

    void after(Duration delay, std::function<void()> work) override {
        items_.push_back({nextId_++, now_ + std::max(delay, Duration(0)), Duration(0),
                          std::move(work), nullptr});
    }

    std::unique_ptr<MRScheduledTimer> every(Duration interval,
                                            std::function<void()> work) override {
        // A zero interval would run forever within one advance; the Qt timer runs it once per
        // pass of the event loop, which one millisecond stands for here.
        const Duration step = std::max(interval, Duration(1));
        auto state = std::make_shared<State>(State{interval, true});
        made_.push_back(state);
        items_.push_back({nextId_++, now_ + step, step, std::move(work), state});
        return std::make_unique<Timer>(state);
    }

    // Runs everything due up to now + by, then leaves now() there.
    void advance(Duration by) {
        const Duration end = now_ + by;
        for (;;) {
            auto due = std::min_element(items_.begin(), items_.end(), [](auto& a, auto& b) {
                return a.at < b.at || (a.at == b.at && a.id < b.id);
            });
            if (due == items_.end() || due->at > end) break;
            Item item = std::move(*due);
            items_.erase(due);
            if (item.state && !item.state->live) continue;
            now_ = item.at;
            if (item.state) {
                items_.push_back(
                    {item.id, item.at + item.interval, item.interval, item.work, item.state});
            }
            // Run from the local copy: the work may destroy its own timer.
            item.work();
        }
        now_ = std::max(now_, end);
    }

    size_t pendingOneShots() const {
        return static_cast<size_t>(
            std::count_if(items_.begin(), items_.end(), [](auto& i) { return !i.state; }));
    }

    size_t liveRepeatingTimers() const {
        return static_cast<size_t>(
            std::count_if(made_.begin(), made_.end(), [](auto& s) { return s->live; }));
    }

    // Every repeating timer made so far, in the order made.
    std::vector<Repeating> repeating() const {
        std::vector<Repeating> result;
        for (const auto& s : made_) result.push_back({s->interval, s->live});
        return result;
    }

private:
    struct State {
        Duration interval;
        bool live;
    };
    struct Item {
        long id;
        Duration at;
        Duration interval;
        std::function<void()> work;
        std::shared_ptr<State> state;  // null for one-shot work
    };
    class Timer final : public MRScheduledTimer {
    public:
        explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Timer() override { state_->live = false; }
        void invalidate() override { state_->live = false; }
        bool isValid() const override { return state_->live; }

    private:
        std::shared_ptr<State> state_;
    };

    Duration now_{0};
    long nextId_ = 0;
    std::vector<Item> items_;
    std::vector<std::shared_ptr<State>> made_;
};

}  // namespace testsupport
