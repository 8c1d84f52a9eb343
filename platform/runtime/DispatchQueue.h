#pragma once
// Dispatch queues for the kits: labelled serial queues, one global concurrent queue and the main
// queue, in the shape the kits were written against.
//
// - A serial queue runs its work items one at a time, in submission order, on a thread borrowed
//   from the global pool. sync() runs the item on the caller's thread once every earlier item has
//   run; a sync() on a queue the calling thread is already running (directly or through nested
//   sync calls) runs the item inline instead of deadlocking.
// - The global concurrent queues, one per quality of service, run items on one pool of threads
//   that grows while every thread is busy (bounded), so a blocked item never starves the others.
//   A pool thread runs each item in its queue's class (QualityOfService.h).
// - The main queue only collects items: the application drains it from its event loop (it installs
//   a wake-up hook that posts an event to itself), tests drain it by hand with drainMain().
// - after() hands an item to a queue once a delay has passed on the current Clock.
//
// Ownership: queues are shared objects; a queued item keeps its queue alive until it has run.
// Thread: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/QualityOfService.h"

namespace platform {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Work = std::function<void()>;
    enum class Kind { Serial, Concurrent, Main };

    // A new serial queue; the label names it in logs and thread names.
    static std::shared_ptr<DispatchQueue> serial(std::string label);
    // The process-wide concurrent queues and the main queue, created on first use and never
    // destroyed. global() is the Default quality's.
    static std::shared_ptr<DispatchQueue> global();
    static std::shared_ptr<DispatchQueue> global(QualityOfService quality);
    static std::shared_ptr<DispatchQueue> main();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;
    ~DispatchQueue();

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }

    void async(Work work);
    // Runs work on the calling thread in the queue's order and returns when it has run.
    void sync(const Work& work);
    void after(std::chrono::milliseconds delay, Work work);

    // True when the calling thread is running an item of this queue (including nested sync).
    bool isCurrent() const;
    // The label of the innermost queue the calling thread runs, or "" outside any queue.
    static std::string currentLabel();

    // Main queue: the hook is called (on the enqueuing thread) whenever an item is added, so the
    // application can wake its event loop. drainMain() runs every pending item on the calling
    // thread, including items that those items add, and returns how many ran.
    static void setMainQueueWakeUp(std::function<void()> wakeUp);
    static size_t drainMain();
    // Runs main-queue items as they arrive until the deadline or until predicate() is true.
    static bool drainMainUntil(const std::function<bool()>& predicate,
                               std::chrono::milliseconds timeout);

private:
    DispatchQueue(std::string label, Kind kind,
                  QualityOfService quality = QualityOfService::Default);
    void scheduleDrain();  // mutex_ held by the caller
    void drain();
    void runItem(const Work& work);

    const std::string label_;
    const Kind kind_;
    const QualityOfService quality_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Work> items_;
    bool draining_ = false;
};

// Runs work exactly once per flag, even when several threads arrive together; later callers wait
// until the first has finished. A work item that throws leaves the flag unused.
class DispatchOnce {
public:
    void operator()(const std::function<void()>& work) { std::call_once(flag_, work); }

private:
    std::once_flag flag_;
};

}  // namespace platform
