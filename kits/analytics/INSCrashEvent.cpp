/*
 * Turns a crash event's stored state into its payload and its description.
 */
#include "kits/analytics/INSCrashEvent.h"

INSCrashEvent::INSCrashEvent(Date crashTimestamp, std::uint64_t crashState)
    : crashTimestamp_(crashTimestamp), crashState_(crashState) {}

// Every value but the two known states, INSCrashStateUnknown included, gives "unknown".
std::string INSCrashEvent::payloadStringForCrashState(std::uint64_t crashState) {
    switch (crashState) {
        case INSCrashStateForeground:
            return "foreground";
        case INSCrashStateBackground:
            return "background";
        default:
            return "unknown";
    }
}

nlohmann::json INSCrashEvent::dictionaryRepresentation() const {
    // Only the event id and the state string go in; the crash time is held apart in
    // crashTimestamp_.
    return nlohmann::json{{"eventId", identifier()},
                          {"crash_state", payloadStringForCrashState(crashState_)}};
}

std::string INSCrashEvent::description() const {
    return "<INSCrashEvent: " + payloadStringForCrashState(crashState_) + ">";
}
