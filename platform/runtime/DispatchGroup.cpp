/*
 * Counts entered work under one mutex. When leave() brings the count to zero, it wakes the waiters
 * and posts the stored notifications. async() pairs enter() with a leave() in a scope guard, so
 * the count drops whether the work returns or throws.
 */
#include "platform/runtime/DispatchGroup.h"

#include "platform/runtime/ConsoleLog.h"

namespace platform {

std::shared_ptr<DispatchGroup> DispatchGroup::create() {
    return std::shared_ptr<DispatchGroup>(new DispatchGroup());
}

void DispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Work>> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) {
            consoleLog("[dispatch] group left more often than entered; ignored");
            return;
        }
        if (--count_ != 0) return;
        // Notifications are taken out under the lock and posted only after it is released, so
        // queue->async never runs while mutex_ is held; each stored notification is posted once.
        ready.swap(notifications_);
        cv_.notify_all();
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Work work) {
    enter();
    // The lambda holds self, so the group stays alive until the work has run and left.
    auto self = shared_from_this();
    queue->async([self, w = std::move(work)] {
        struct Leave {
            DispatchGroup* group;
            ~Leave() { group->leave(); }
        } leave{self.get()};
        w();
    });
}

bool DispatchGroup::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void DispatchGroup::waitForever() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Work work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ != 0) {
            notifications_.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

}  // namespace platform
