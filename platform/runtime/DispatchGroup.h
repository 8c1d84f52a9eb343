#pragma once
// A dispatch group: counts work in flight so that a caller can wait for all of it, bounded in time,
// or be told on a queue once it is all done.
//
// Thread: any. The group is a shared object; work items submitted with async() keep it alive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/DispatchQueue.h"

namespace platform {

class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
public:
    static std::shared_ptr<DispatchGroup> create();

    void enter();
    // A leave() without a matching enter() is ignored with a log line.
    void leave();
    void async(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Work work);
    // True when the group emptied within the timeout; false when it timed out.
    bool wait(std::chrono::milliseconds timeout);
    void waitForever();
    // work runs on queue once the group is empty (at once when it already is).
    void notify(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Work work);

private:
    DispatchGroup() = default;

    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchQueue::Work>> notifications_;
};

}  // namespace platform
