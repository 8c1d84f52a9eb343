#pragma once
// The growing delay between tries of one event package: base^count seconds (the base at least
// 2, the count the number of delays started so far, 1 for the first) times a random jitter in
// [1 - j, 1 + j]. The base is a "Retry-After" value or 2.
//
// Delays are waited on the kits' clock (platform::Clock, through DispatchQueue::after), capped
// at one day so that a large base raised to a high count cannot overflow the time arithmetic.
//
// Thread: one timer is used from one thread at a time (the retry handler's caller); the delayed
// block runs on the queue given.

#include <functional>
#include <memory>

#include "platform/runtime/DispatchQueue.h"

class INSBackoffTimer {
public:
    // 0.1 in single precision, as the jitter has always been given.
    static constexpr double kDefaultJitterCoefficient = static_cast<double>(0.1f);
    static constexpr double kMinimumBase = 2.0;
    static constexpr double kMaximumDelaySeconds = 86400.0;

    INSBackoffTimer() : INSBackoffTimer(0.0) {}
    explicit INSBackoffTimer(double initialValue)
        : INSBackoffTimer(initialValue, kDefaultJitterCoefficient) {}
    // An invalid jitter is a programming error: logged, and the default jitter is used instead.
    INSBackoffTimer(double initialValue, double jitterCoefficient);

    static bool jitterCoefficientIsValid(double jitterCoefficient);
    // min + r * (max - min), r uniform in [0, 1) from the kits' seeded 48-bit generator.
    static double randomDoubleWithMin(double min, double max);
    double generateRandomJitter() const;
    // max(2, initialValue) ^ (retryCount, or 1 for 0), times the jitter; seconds.
    double computeDelayForInitialValue(double initialValue, unsigned retryCount) const;

    // Counts one more retry and runs block on queue after the next delay (capped); returns the
    // delay in seconds that was asked for before the cap.
    double executeBlockAfterNextInterval(
        std::function<void()> block,
        const std::shared_ptr<platform::DispatchQueue>& queue = platform::DispatchQueue::main());

    unsigned retryCount() const { return retryCount_; }
    void setRetryCount(unsigned retryCount) { retryCount_ = retryCount; }
    double initialValue() const { return initialValue_; }
    void setInitialValue(double initialValue) { initialValue_ = initialValue; }
    double jitterCoefficient() const { return jitterCoefficient_; }

private:
    unsigned retryCount_ = 0;
    double initialValue_ = 0.0;
    const double jitterCoefficient_;
};
