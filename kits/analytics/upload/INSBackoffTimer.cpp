#include "kits/analytics/upload/INSBackoffTimer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kits/host/network/HSTNetworkClient.h"
#include "platform/runtime/ConsoleLog.h"

INSBackoffTimer::INSBackoffTimer(double initialValue, double jitterCoefficient)
    : initialValue_(initialValue), jitterCoefficient_(jitterCoefficient) {
    if (!jitterCoefficientIsValid(jitterCoefficient)) {
        // A caller's mistake, not a runtime condition: said loudly, and the timer still works
        // with the default jitter (generateRandomJitter falls back to it).
        platform::consoleLog(
            "INSBackoffTimer: Invalid parameter not satisfying: "
            "[INSBackoffTimer jitterCoefficientIsValid:jitterCoefficient]");
    }
}

bool INSBackoffTimer::jitterCoefficientIsValid(double jitterCoefficient) {
    return jitterCoefficient >= 0.0 && jitterCoefficient < 1.0;
}

double INSBackoffTimer::randomDoubleWithMin(double min, double max) {
    // The kits' one jitter generator, seeded once per process: unseeded, every installation
    // would draw the same delays and retry in step.
    return HSTNetworkClient::randomDoubleWithMin(min, max);
}

double INSBackoffTimer::generateRandomJitter() const {
    double j = jitterCoefficientIsValid(jitterCoefficient_) ? jitterCoefficient_
                                                            : kDefaultJitterCoefficient;
    return randomDoubleWithMin(1.0 - j, 1.0 + j);
}

double INSBackoffTimer::computeDelayForInitialValue(double initialValue,
                                                    unsigned retryCount) const {
    double base = std::max(kMinimumBase, initialValue);
    double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
    return std::pow(base, exponent) * generateRandomJitter();
}

double INSBackoffTimer::executeBlockAfterNextInterval(
    std::function<void()> block, const std::shared_ptr<platform::DispatchQueue>& queue) {
    ++retryCount_;
    double delay = computeDelayForInitialValue(initialValue_, retryCount_);
    double waited = delay;
    if (!std::isfinite(waited) || waited > kMaximumDelaySeconds) waited = kMaximumDelaySeconds;
    auto ms = std::chrono::milliseconds(static_cast<long long>(waited * 1000.0));
    auto target = queue ? queue : platform::DispatchQueue::main();
    target->after(ms, std::move(block));
    return delay;
}
