#include "platform/app/audio/OutputTapSlot.h"

#include <utility>

namespace platform {

void OutputTapSlot::set(AudioEngine::OutputTap tap) {
    AudioEngine::OutputTap replaced;
    {
        std::unique_lock lock(mutex_);
        if (calling_ && caller_ == std::this_thread::get_id()) {
            // From within the tap: waiting would never end, and the running tap must not go
            // while it runs.
            next_ = std::move(tap);
            return;
        }
        idle_.wait(lock, [this] { return !calling_; });
        replaced = std::exchange(tap_, std::move(tap));
        next_.reset();
    }
    // What the old tap held goes outside the lock: its destructors may take locks of their own.
}

void OutputTapSlot::call(const float* samples, int frames) {
    std::unique_lock lock(mutex_);
    if (!tap_) return;
    calling_ = true;
    caller_ = std::this_thread::get_id();
    lock.unlock();
    tap_(samples, frames);
    lock.lock();
    calling_ = false;
    AudioEngine::OutputTap replaced;
    if (next_) {
        replaced = std::exchange(tap_, std::move(*next_));
        next_.reset();
    }
    lock.unlock();
    idle_.notify_all();
}

}  // namespace platform
