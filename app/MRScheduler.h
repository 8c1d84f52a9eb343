#pragma once
// Deferred and repeating main-thread work: the start-up's 5.0 s waits and the introduction's
// progress ticks. The application runs it on Qt timers; tests drive a fake clock instead.
//
// Thread: main thread only.

#include <functional>
#include <memory>

class MRScheduledTimer {
public:
    virtual ~MRScheduledTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class MRScheduler {
public:
    virtual ~MRScheduler() = default;

    // Runs work once, seconds from now; not cancellable.
    virtual void after(double seconds, std::function<void()> work) = 0;
    // Runs work every interval seconds until the timer is invalidated or destroyed. The timer
    // keeps running while a modal dialog or menu is open.
    virtual std::unique_ptr<MRScheduledTimer> every(double interval,
                                                    std::function<void()> work) = 0;
};
