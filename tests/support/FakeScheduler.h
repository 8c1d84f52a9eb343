#pragma once
// A simulated clock for MRScheduler: nothing runs until the test advances time, then every
// one-shot and repeating piece of work whose moment has come runs in time order, with now()
// set to its moment.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/MRScheduler.h"

namespace testsupport {

class FakeScheduler final : public MRScheduler {
public:
    double now() const { return now_; }

    void after(double seconds, std::function<void()> work) override {
        items_.push_back({nextId_++, now_ + seconds, 0.0, std::move(work), nullptr});
    }

    std::unique_ptr<MRScheduledTimer> every(double interval, std::function<void()> work) override {
        auto state = std::make_shared<bool>(true);
        items_.push_back({nextId_++, now_ + interval, interval, std::move(work), state});
        return std::make_unique<Timer>(state);
    }

    // Runs everything due up to now + seconds.
    void advance(double seconds) {
        const double end = now_ + seconds + 1e-9;
        for (;;) {
            auto due = std::min_element(items_.begin(), items_.end(), [](auto& a, auto& b) {
                return a.at < b.at || (a.at == b.at && a.id < b.id);
            });
            if (due == items_.end() || due->at > end) break;
            Item item = std::move(*due);
            items_.erase(due);
            if (item.alive && !*item.alive) continue;
            now_ = item.at;
            if (item.alive) {
                items_.push_back(
                    {item.id, item.at + item.interval, item.interval, item.work, item.alive});
            }
            item.work();
        }
        now_ = std::max(now_, end - 1e-9);
    }

    size_t pendingOneShots() const {
        return static_cast<size_t>(
            std::count_if(items_.begin(), items_.end(), [](auto& i) { return !i.alive; }));
    }

    size_t liveRepeatingTimers() const {
        return static_cast<size_t>(std::count_if(items_.begin(), items_.end(),
                                                 [](auto& i) { return i.alive && *i.alive; }));
    }

private:
    struct Item {
        long id;
        double at;
        double interval;
        std::function<void()> work;
        std::shared_ptr<bool> alive;  // null for one-shot work
    };
    class Timer final : public MRScheduledTimer {
    public:
        explicit Timer(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
        ~Timer() override { *alive_ = false; }
        void invalidate() override { *alive_ = false; }
        bool isValid() const override { return *alive_; }

    private:
        std::shared_ptr<bool> alive_;
    };

    double now_ = 0.0;
    long nextId_ = 0;
    std::vector<Item> items_;
};

}  // namespace testsupport
