#pragma once
// An event the application names itself, with its own attributes (kept to the attribute
// dictionary's limits). The log line names it "custom"; the name goes into the payload's
// "custom_type" as given, neither checked further nor shortened.
//
// An event without a name (none, or empty) is refused when it is made: a console line says so and
// isValid() is false, and the kit drops it before it is written. Nothing is thrown.
//
// Thread: made on the caller's thread; read-only once handed to the kit.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kits/analytics/INSAttributeDictionary.h"
#include "kits/analytics/INSEvent.h"

class INSCustomEvent : public INSEvent {
public:
    // customAttributes: a JSON object of string or number values, or null for none.
    explicit INSCustomEvent(std::optional<std::string> customEventName,
                            nlohmann::json customAttributes = nullptr);

    std::string name() const override { return "custom"; }
    // "eventId", "custom_type", "custom_attributes".
    nlohmann::json dictionaryRepresentation() const override;
    // "<INSCustomEvent: name\nattributes>".
    std::string description() const override;
    bool isValid() const override { return customEventName_.has_value(); }

    // Nothing for a refused event.
    const std::optional<std::string>& customEventName() const { return customEventName_; }
    INSAttributeDictionary& customAttributes() { return customAttributes_; }
    const INSAttributeDictionary& customAttributes() const { return customAttributes_; }
    void setCustomAttributes(INSAttributeDictionary attributes) {
        customAttributes_ = std::move(attributes);
    }

private:
    std::optional<std::string> customEventName_;
    INSAttributeDictionary customAttributes_;
};
