#pragma once
// Timed main-thread work for the whole application: the start-up's waits, the introduction's
// progress, the session countdown, the watch, the ear waves and the band blink. One seam, so
// that every one of them can be driven by a hand-moved clock in tests (tests/support) while the
// application runs them on Qt timers of the main event loop (MRQtScheduler).
//
// Thread: main thread only. The scheduler keeps the work it is given; whoever schedules work
// makes sure what the work touches is still there when it runs (a repeating timer's owner
// does so by owning the timer).

#include <chrono>
#include <functional>
#include <memory>

// Repeating work. Destroying the handle stops the work; it may be destroyed from inside its
// own tick.
class MRScheduledTimer {
public:
    virtual ~MRScheduledTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class MRScheduler {
public:
    virtual ~MRScheduler() = default;

    // Runs work once, delay from now; not cancellable.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Runs work every interval, first one interval from now, until the timer is invalidated or
    // destroyed. It keeps running while a modal dialog, alert or menu runs its own loop.
    virtual std::unique_ptr<MRScheduledTimer> every(std::chrono::milliseconds interval,
                                                    std::function<void()> work) = 0;
};
