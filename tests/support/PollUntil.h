#pragma once
// Waits, without a Qt event loop, until a condition holds or the time is up: for tests whose
// work runs on other threads and that have nothing better to wait on than the state itself.
// Thread: any; the condition is called on the calling thread.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// How much longer a wait with no bound of its own lasts in a sanitizer build, as CTest's timeouts
// do there (cmake/OrvaneTesting.cmake): the sanitizer's allocator makes the uninstrumented
// libraries slower too (OpenSSL reading the system's certificates for a transfer takes seconds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

inline bool pollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000) *
                                                          kSanitizerSlowdown) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
