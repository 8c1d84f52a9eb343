#pragma once
// Sampling: the service can ask a large application to send its automatic events (launches,
// terminations, activations, crashes) from only about one installation in every `factor`. The
// decision depends only on the installation identifier, so one installation sends all of its
// sampled events or none of them while the factor stays the same. Events the application logs
// itself, the install event and every event of a beta tester are never sampled.
//
// Thread: any; no state (the set of sampled names is made once, thread-safely).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class INSEvent;

class INSEventFilter {
public:
    // True when the event is to be dropped: no event; else never with a beta token; else only a
    // sampled name, by the installation identifier's hash.
    bool shouldDiscardEvent(const INSEvent* event, const std::optional<std::string>& betaToken,
                            const std::optional<std::string>& installationID,
                            std::int64_t factor) const;
    static bool samplingEnabledForEventType(std::string_view name);
    // Keeps the events (false) without an identifier or for a factor below 2; else drops them
    // unless the hash, as a signed 32-bit number, is a multiple of the factor.
    static bool shouldDiscardEventWithInstallationID(
        const std::optional<std::string>& installationID, std::int64_t factor);
    // The 31-multiplier polynomial hash over the UTF-16 code units of UTF-8 text, with 32-bit
    // wrap-around ("abc" is 96354). A byte that starts no valid UTF-8 sequence counts as U+FFFD.
    static std::int32_t javaHashCodeForString(std::string_view utf8);
};
