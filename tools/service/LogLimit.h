#pragma once
// Keeps a line that a client can cause over and over (a refused or cut connection, an accept
// that fails for want of descriptors) from flooding the service's log: the first goes out at
// once, those that follow within the interval are only counted, and the first one after it goes
// out with that count. What is still counted at the end is told by the owner in one line.
// Thread: one (the owner's).

#include <chrono>
#include <cstdint>

namespace service {

class LogLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimit(Clock::duration interval) : interval_(interval) {}

    // Whether a line may go out at now; if so, held gets how many were held back before it.
    bool allow(Clock::time_point now, std::uint64_t* held) {
        if (told_ && now - last_ < interval_) {
            ++held_;
            return false;
        }
        *held = held_;
        held_ = 0;
        last_ = now;
        told_ = true;
        return true;
    }

    // The lines held back since the last one that went out, counted as told from now on.
    std::uint64_t takeHeld() {
        const std::uint64_t held = held_;
        held_ = 0;
        return held;
    }

private:
    const Clock::duration interval_;
    Clock::time_point last_{};
    bool told_ = false;
    std::uint64_t held_ = 0;
};

}  // namespace service
