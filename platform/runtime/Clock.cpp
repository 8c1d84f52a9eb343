#include "platform/runtime/Clock.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/ThreadStartHook.h"

namespace platform {

std::chrono::nanoseconds Clock::sinceBoot() const {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string Clock::bootId() const {
    // Read once: it does not change while the process runs.
    static const std::string id = [] {
        const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::string();
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        std::string read(buffer, got > 0 ? static_cast<size_t>(got) : 0);
        while (!read.empty() && (read.back() == '\n' || read.back() == ' ')) read.pop_back();
        // A UUID: hexadecimal digits and dashes only, so that it can stand in a file's field.
        if (read.find_first_not_of("0123456789abcdef-") != std::string::npos) return std::string();
        return read;
    }();
    return id;
}

namespace {

// One thread that runs scheduled items when they fall due. An item with leeway may wait until
// its latest time; whenever the thread wakes, it runs every item whose due time has come, so
// items with leeway ride along with the next wake-up instead of making their own.
class RealClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTimePoint wallNow() const override { return std::chrono::system_clock::now(); }

    void schedule(TimePoint due, Work work) override {
        scheduleWithLeeway(due, std::chrono::steady_clock::duration::zero(), std::move(work));
    }

    void scheduleWithLeeway(TimePoint due, std::chrono::steady_clock::duration leeway,
                            Work work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        const TimePoint latest =
            leeway > std::chrono::steady_clock::duration::zero() ? due + leeway : due;
        pending_.emplace(due, Item{std::move(work), latest});
        latestTimes_.insert(latest);
        cv_.notify_one();
    }

private:
    struct Item {
        Work work;
        TimePoint latest;  // the time by which it must have run
    };

    void loop() {
        pthread_setname_np(pthread_self(), "orvane-timer");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            runThreadStartHook();
            if (pending_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // When the thread must wake: the earliest latest time of the pending items.
            const TimePoint wake = *latestTimes_.begin();
            const TimePoint now = std::chrono::steady_clock::now();
            if (wake > now) {
                cv_.wait_until(lock, wake);
                continue;
            }
            // Awake: everything that is due goes, in due order.
            std::vector<Work> batch;
            while (!pending_.empty() && pending_.begin()->first <= now) {
                Item& item = pending_.begin()->second;
                latestTimes_.erase(latestTimes_.find(item.latest));
                batch.push_back(std::move(item.work));
                pending_.erase(pending_.begin());
            }
            lock.unlock();
            runThreadStartHook();  // a thread older than the hook gets it before this work
            for (Work& work : batch) work();
            batch.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<TimePoint, Item> pending_;  // by due time; equal keys keep their insertion order
    std::multiset<TimePoint> latestTimes_;    // the latest times of the pending items
    bool started_ = false;
};

std::mutex& currentMutex() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<Clock>& currentClock() {
    static auto* clock = new std::shared_ptr<Clock>(Clock::real());
    return *clock;
}

}  // namespace

std::shared_ptr<Clock> Clock::real() {
    // Never destroyed: its timer thread outlives every static destructor.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
    return *clock;
}

std::shared_ptr<Clock> Clock::current() {
    std::lock_guard<std::mutex> lock(currentMutex());
    return currentClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> lock(currentMutex());
    currentClock() = clock ? std::move(clock) : real();
}

}  // namespace platform
