#pragma once
// A repeating timer behind a small interface, so that views with second- or frame-long ticks
// (the session countdown, the watch, the ear waves) can be driven tick by tick in tests.
// The application uses MRQtRepeatingTimer (QTimer on the main event loop, which also fires
// inside the nested loops of modal alerts and dialogs); tests use a fake from tests/support.
// Thread: main thread only. The owner of the timer owns the tick callback's lifetime.

#include <chrono>
#include <functional>
#include <memory>

class MRRepeatingTimer {
public:
    virtual ~MRRepeatingTimer() = default;

    // Starts (or restarts) the timer; tick runs once per interval until stop().
    virtual void start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Makes a new, stopped timer.
using MRTimerFactory = std::function<std::unique_ptr<MRRepeatingTimer>()>;
