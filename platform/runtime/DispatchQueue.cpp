#include "platform/runtime/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/ThreadStartHook.h"

namespace platform {
namespace {

// The queues the calling thread is running, innermost first: one scope on the stack of each run
// of an item, linked to the one around it. The thread's own part is a plain pointer, with no
// destructor: at exit the main thread's thread-locals go before the statics, and a static that
// waits on its queue as it goes (the system volume) still runs items there.
struct CurrentScope;
thread_local CurrentScope* tlsInnermost = nullptr;

struct CurrentScope {
    explicit CurrentScope(const DispatchQueue* q) : queue(q), outer(tlsInnermost) {
        tlsInnermost = this;
    }
    ~CurrentScope() { tlsInnermost = outer; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

    const DispatchQueue* const queue;
    CurrentScope* const outer;
};

void runLogged(const std::string& label, const DispatchQueue::Work& work) {
    try {
        work();
    } catch (const std::exception& e) {
        consoleLog("[dispatch] work item on \"" + label + "\" threw: " + e.what());
    } catch (...) {
        consoleLog("[dispatch] work item on \"" + label + "\" threw an unknown exception");
    }
}

// Threads shared by every queue. It grows while more jobs wait than threads are idle, up to a
// bound; threads live for the rest of the process (the pool is never destroyed, so nothing joins
// at exit).
class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool* pool = new WorkerPool();
        return *pool;
    }

    void submit(std::function<void()> job, QualityOfService quality) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back({std::move(job), quality});
            if (static_cast<long>(jobs_.size()) > idle_ && threads_ < kMaxThreads) {
                ++threads_;
                std::thread([this] { loop(); }).detach();
                return;
            }
        }
        // Woken after the lock is let go: a worker woken under it would only wait for it again,
        // and a caller handing over one job would wait for that worker's switch.
        cv_.notify_one();
    }

private:
    static constexpr long kMaxThreads = 128;

    void loop() {
        pthread_setname_np(pthread_self(), "orvane-worker");
        for (;;) {
            runThreadStartHook();
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                --idle_;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            runThreadStartHook();  // a thread older than the hook gets it before this job
            runCallingThreadAt(job.quality);
            job.work();
        }
    }

    struct Job {
        std::function<void()> work;
        QualityOfService quality;
    };

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    long idle_ = 0;
    long threads_ = 0;
};

std::mutex& wakeUpMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::function<void()>& wakeUpHook() {
    static auto* hook = new std::function<void()>();
    return *hook;
}

// A sync() caller waiting for its turn on a serial queue, and the queue waiting for it to finish.
struct Handoff {
    std::mutex mutex;
    std::condition_variable cv;
    bool turn = false;
    bool done = false;
};

}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind, QualityOfService quality)
    : label_(std::move(label)), kind_(kind), quality_(quality) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), Kind::Serial));
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
    return global(QualityOfService::Default);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(QualityOfService quality) {
    struct Class {
        QualityOfService quality;
        const char* label;
    };
    // The Default class first: a value of no class gets its queue.
    static constexpr Class kClasses[] = {
        {QualityOfService::Default, "com.orvane.global-concurrent"},
        {QualityOfService::UserInteractive, "com.orvane.global-concurrent.user-interactive"},
        {QualityOfService::UserInitiated, "com.orvane.global-concurrent.user-initiated"},
        {QualityOfService::Utility, "com.orvane.global-concurrent.utility"},
        {QualityOfService::Background, "com.orvane.global-concurrent.background"},
    };
    static auto* queues = [] {
        auto* made = new std::vector<std::shared_ptr<DispatchQueue>>();
        for (const Class& c : kClasses) {
            made->emplace_back(new DispatchQueue(c.label, Kind::Concurrent, c.quality));
        }
        return made;
    }();
    for (size_t i = 0; i < std::size(kClasses); ++i) {
        if (kClasses[i].quality == quality) return (*queues)[i];
    }
    return queues->front();
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static auto* queue =
        new std::shared_ptr<DispatchQueue>(new DispatchQueue("com.orvane.main", Kind::Main));
    return *queue;
}

bool DispatchQueue::isCurrent() const {
    for (const CurrentScope* scope = tlsInnermost; scope != nullptr; scope = scope->outer) {
        if (scope->queue == this) return true;
    }
    return false;
}

std::string DispatchQueue::currentLabel() {
    return tlsInnermost == nullptr ? std::string() : tlsInnermost->queue->label();
}

void DispatchQueue::runItem(const Work& work) {
    CurrentScope scope(this);
    runLogged(label_, work);
}

void DispatchQueue::async(Work work) {
    if (!work) return;
    switch (kind_) {
        case Kind::Concurrent: {
            auto self = shared_from_this();
            WorkerPool::shared().submit([self, w = std::move(work)] { self->runItem(w); },
                                        quality_);
            return;
        }
        case Kind::Main: {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                items_.push_back(std::move(work));
            }
            cv_.notify_all();
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(wakeUpMutex());
                hook = wakeUpHook();
            }
            if (hook) hook();
            return;
        }
        case Kind::Serial: {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(work));
            if (!draining_) {
                draining_ = true;
                scheduleDrain();
            }
            return;
        }
    }
}

void DispatchQueue::scheduleDrain() {
    auto self = shared_from_this();
    WorkerPool::shared().submit([self] { self->drain(); }, quality_);
}

void DispatchQueue::drain() {
    for (;;) {
        Work work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (items_.empty()) {
                draining_ = false;
                return;
            }
            work = std::move(items_.front());
            items_.pop_front();
        }
        runItem(work);
    }
}

void DispatchQueue::sync(const Work& work) {
    if (!work) return;
    if (kind_ == Kind::Concurrent || isCurrent()) {
        CurrentScope scope(this);
        work();
        return;
    }
    if (kind_ == Kind::Serial) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!draining_ && items_.empty()) {
            // Idle: claim the queue and run here, then hand back whatever arrived meanwhile.
            draining_ = true;
            lock.unlock();
            std::exception_ptr failure;
            {
                CurrentScope scope(this);
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (items_.empty()) {
                draining_ = false;
            } else {
                scheduleDrain();
            }
            lock.unlock();
            if (failure) std::rethrow_exception(failure);
            return;
        }
        lock.unlock();
    }
    // Busy serial queue or the main queue: wait for our turn in the queue's order.
    auto handoff = std::make_shared<Handoff>();
    const bool runHere = kind_ == Kind::Serial;
    std::exception_ptr failure;
    async([handoff, runHere, &work, &failure] {
        std::unique_lock<std::mutex> lock(handoff->mutex);
        if (runHere) {
            handoff->turn = true;
            handoff->cv.notify_all();
            handoff->cv.wait(lock, [&] { return handoff->done; });
        } else {
            lock.unlock();
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            handoff->done = true;
            handoff->cv.notify_all();
        }
    });
    std::unique_lock<std::mutex> lock(handoff->mutex);
    if (runHere) {
        handoff->cv.wait(lock, [&] { return handoff->turn; });
        lock.unlock();
        {
            CurrentScope scope(this);
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        handoff->done = true;
        handoff->cv.notify_all();
    } else {
        handoff->cv.wait(lock, [&] { return handoff->done; });
    }
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

void DispatchQueue::after(std::chrono::milliseconds delay, Work work) {
    if (!work) return;
    auto clock = Clock::current();
    clock->schedule(clock->now() + delay,
                    [self = shared_from_this(), work = std::move(work)]() mutable {
                        self->async(std::move(work));
                    });
}

void DispatchQueue::setMainQueueWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> lock(wakeUpMutex());
    wakeUpHook() = std::move(wakeUp);
}

size_t DispatchQueue::drainMain() {
    auto queue = main();
    size_t ran = 0;
    for (;;) {
        Work work;
        {
            std::lock_guard<std::mutex> lock(queue->mutex_);
            if (queue->items_.empty()) return ran;
            work = std::move(queue->items_.front());
            queue->items_.pop_front();
        }
        queue->runItem(work);
        ++ran;
    }
}

bool DispatchQueue::drainMainUntil(const std::function<bool()>& predicate,
                                   std::chrono::milliseconds timeout) {
    auto queue = main();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drainMain();
        if (predicate()) return true;
        std::unique_lock<std::mutex> lock(queue->mutex_);
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        queue->cv_.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
            [&] { return !queue->items_.empty(); });
    }
}

}  // namespace platform
