#include "kits/analytics/INSCustomEvent.h"

#include <utility>

#include "platform/runtime/ConsoleLog.h"

INSCustomEvent::INSCustomEvent(std::optional<std::string> customEventName,
                               nlohmann::json customAttributes) {
    // Refused here, on the caller's thread and without throwing: an event without a usable name
    // would reach the log as a line the service cannot attribute ("custom_type" null), and a name
    // that is not UTF-8 could not be written as JSON at all.
    if (!customEventName || customEventName->empty()) {
        platform::consoleLog("[Insights] A custom event needs a name. Ignoring the event.");
        return;
    }
    if (!INSAttributeDictionary::isValidUtf8(*customEventName)) {
        platform::consoleLog(
            "[Insights] A custom event name must be UTF-8 text. Ignoring the event.");
        return;
    }
    customEventName_ = std::move(customEventName);
    customAttributes_ = INSAttributeDictionary(std::move(customAttributes));
}

nlohmann::json INSCustomEvent::dictionaryRepresentation() const {
    // Filled key by key: a brace list builds a temporary array per entry first, and this runs
    // for every event written.
    nlohmann::json payload = nlohmann::json::object();
    payload["eventId"] = identifier();
    payload["custom_type"] =
        customEventName_ ? nlohmann::json(*customEventName_) : nlohmann::json();
    payload["custom_attributes"] = customAttributes_.dictionaryRepresentation();
    return payload;
}

std::string INSCustomEvent::description() const {
    return "<INSCustomEvent: " + customEventName_.value_or("(null)") + "\n" +
           customAttributes_.description() + ">";
}
