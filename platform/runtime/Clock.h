#pragma once
// The kits' one source of time: monotonic time for delays and time-outs, wall-clock time for
// dates that go into requests and files, time since boot for ages that other processes read
// (suspend included, never stepped, told apart by the boot's identity), and the timer that hands
// delayed work on once its time has come (DispatchQueue::after stands on it). The process has one
// current clock, the real one unless a test puts its own in place, so one replacement controls
// every delay and date at once.
//
// Blocking waits on a condition (DispatchGroup::wait, Operation::waitUntilFinished...) are not
// delays: they bound how long a thread may hang, in real time, whatever the current clock says.
//
// Ownership: clocks are shared; a scheduled item lives on the clock it was scheduled on until it
// has run, even after another clock has become current.
// Thread: every member may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using WallTimePoint = std::chrono::system_clock::time_point;
    using Work = std::function<void()>;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    virtual WallTimePoint wallNow() const = 0;
    // Time since the machine booted, suspend included (CLOCK_BOOTTIME): neither a wall-clock
    // step nor a resume changes an age measured on it, and every process of the boot reads the
    // same. Comparable only within one boot (bootId()). By default the real one.
    virtual std::chrono::nanoseconds sinceBoot() const;
    // The boot's identity (/proc/sys/kernel/random/boot_id), empty where it cannot be read: a
    // time since boot taken in another boot says nothing about this one. By default the real one.
    virtual std::string bootId() const;
    // Runs work once now() has reached due, items due together in the order they were scheduled.
    // Work runs on the clock's timer thread, so it must only hand itself on (to a queue).
    virtual void schedule(TimePoint due, Work work) = 0;
    // The same for work that may run up to leeway after due: the clock may hold it back that
    // long to run it with other work, so that one wake-up serves several items. Without a clock
    // of its own way, work runs at due.
    virtual void scheduleWithLeeway(TimePoint due, std::chrono::steady_clock::duration leeway,
                                    Work work) {
        (void)leeway;
        schedule(due, std::move(work));
    }

    // The process's current clock, and the real one (monotonic and system time, one timer thread
    // started on first use and never stopped).
    static std::shared_ptr<Clock> current();
    static std::shared_ptr<Clock> real();
    // Makes clock current; null puts the real one back.
    static void setCurrent(std::shared_ptr<Clock> clock);
};

}  // namespace platform
