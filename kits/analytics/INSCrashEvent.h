#pragma once
// The previous run's crash, logged at the next launch. Its time is the crash's, not the moment
// the event was made, so the log line carries when the crash happened.
//
// Thread: made on the caller's thread; read-only once handed to the kit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "kits/analytics/INSEvent.h"

enum : std::uint64_t {
    INSCrashStateUnknown = 0,
    INSCrashStateForeground = 1,
    INSCrashStateBackground = 2,
};

class INSCrashEvent : public INSEvent {
public:
    INSCrashEvent(Date crashTimestamp, std::uint64_t crashState);

    std::string name() const override { return "app_crashed"; }
    Date timestamp() const override { return crashTimestamp_; }
    // "eventId", "crash_state".
    nlohmann::json dictionaryRepresentation() const override;
    std::string description() const override;

    // "foreground", "background", else "unknown".
    static std::string payloadStringForCrashState(std::uint64_t crashState);

    Date crashTimestamp() const { return crashTimestamp_; }
    void setCrashTimestamp(Date timestamp) { crashTimestamp_ = timestamp; }
    std::uint64_t crashState() const { return crashState_; }
    void setCrashState(std::uint64_t state) { crashState_ = state; }

private:
    Date crashTimestamp_;
    std::uint64_t crashState_;
};
