#pragma once
// Runs a block again and again, every `timeInterval` seconds, on an operation queue: the analytics
// kit's periodic flush ("io.insights.TimedEventsFlush"). Linux has no background activity
// scheduler, so the timer always takes the plain repeating path, on the kits' clock
// (platform::Clock), first firing one full interval after it was made. Each firing may come up
// to the tolerance late, which the clock uses to join it to another wake-up.
//
// A timer runs from its creation until it is destroyed; destroying it is the only way to stop it
// and no firing reaches the queue after the destructor has returned. An interval that is not a
// positive number (a bad setting) is refused with a log line: the timer then never fires.
//
// Ownership: the timer holds its queue and a copy of the block; the clock holds only a weak link
// back to the timer. Thread: made and destroyed on any thread; the block runs on `queue`.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/OperationQueue.h"

class INSTimer {
public:
    using Block = std::function<void()>;

    // Stores the values and schedules the timer at once.
    INSTimer(double timeInterval, std::shared_ptr<platform::OperationQueue> queue,
             std::string timerIdentifier, Block block);
    ~INSTimer();
    INSTimer(const INSTimer&) = delete;
    INSTimer& operator=(const INSTimer&) = delete;

    const std::string& timerIdentifier() const { return timerIdentifier_; }
    double timeInterval() const { return timeInterval_; }
    // A tenth of the interval: how late a firing may come.
    double tolerance() const { return timeInterval_ / 10.0; }
    const std::shared_ptr<platform::OperationQueue>& queue() const { return queue_; }
    // True while the repeating schedule runs (false for a refused interval).
    bool isScheduled() const;

    // Adds the block to the queue as one operation.
    void executeBlock();

private:
    struct Schedule;
    void scheduleTimer();
    void scheduleDispatchTimer();

    const std::string timerIdentifier_;
    const double timeInterval_;
    const std::shared_ptr<platform::OperationQueue> queue_;
    const Block timerBlock_;
    std::shared_ptr<Schedule> schedule_;
};
