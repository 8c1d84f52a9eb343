#pragma once
// Waits, without a Qt event loop, until a condition holds or the time is up: for tests whose
// work runs on other threads and that have nothing better to wait on than the state itself.
// Thread: any; the condition is called on the calling thread.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool pollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
