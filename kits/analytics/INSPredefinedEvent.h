#pragma once
// An event of one of the twelve predefined kinds the service knows (sign-up, login, purchase...):
// the kind's name, the caller's custom attributes and the predefined attributes the factory adds,
// each kept to the attribute dictionary's limits. The log line names it "predefined".
//
// Every argument may be missing (nullopt, or null for the JSON ones); a missing one adds nothing.
// Numbers the caller gives as score, item count or rating are stored as given; custom attributes
// are a JSON object of string or number values.
//
// Thread: made on the caller's thread; read-only once handed to the kit.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kits/analytics/INSAttributeDictionary.h"
#include "kits/analytics/INSDecimalNumber.h"
#include "kits/analytics/INSEvent.h"

class INSPredefinedEvent : public INSEvent {
public:
    using Text = std::optional<std::string>;
    using Flag = std::optional<bool>;
    using Price = std::optional<INSDecimalNumber>;
    using Ptr = std::shared_ptr<INSPredefinedEvent>;

    // An event with no kind and empty attributes; the factories fill it.
    INSPredefinedEvent() = default;

    static Ptr signUpEventWithMethod(Text method, Flag success,
                                     nlohmann::json customAttributes = nullptr);
    static Ptr loginEventWithMethod(Text method, Flag success,
                                    nlohmann::json customAttributes = nullptr);
    static Ptr shareEventWithMethod(Text method, Text contentName, Text contentType, Text contentId,
                                    nlohmann::json customAttributes = nullptr);
    static Ptr inviteEventWithMethod(Text method, nlohmann::json customAttributes = nullptr);
    static Ptr purchaseEventWithPrice(Price price, Text currency, Flag success, Text itemName,
                                      Text itemType, Text itemId,
                                      nlohmann::json customAttributes = nullptr);
    static Ptr levelStartEventWithLevelName(Text levelName,
                                            nlohmann::json customAttributes = nullptr);
    static Ptr levelEndEventWithLevelName(Text levelName, nlohmann::json score, Flag success,
                                          nlohmann::json customAttributes = nullptr);
    static Ptr addToCartEventWithPrice(Price price, Text currency, Text itemName, Text itemType,
                                       Text itemId, nlohmann::json customAttributes = nullptr);
    static Ptr startCheckoutEventWithPrice(Price price, Text currency, nlohmann::json itemCount,
                                           nlohmann::json customAttributes = nullptr);
    static Ptr ratingEventWithRating(nlohmann::json rating, Text contentName, Text contentType,
                                     Text contentId, nlohmann::json customAttributes = nullptr);
    static Ptr contentViewEventWithName(Text contentName, Text contentType, Text contentId,
                                        nlohmann::json customAttributes = nullptr);
    static Ptr searchEventWithQuery(Text query, nlohmann::json customAttributes = nullptr);

    std::string name() const override { return "predefined"; }
    // "eventId", "predefined_type", "custom_attributes", "predefined_attributes".
    nlohmann::json dictionaryRepresentation() const override;
    // "<INSPredefinedEvent: kind\npredefined attributes\ncustom attributes>".
    std::string description() const override;

    const std::string& predefinedEventName() const { return predefinedEventName_; }
    void setPredefinedEventName(std::string name) { predefinedEventName_ = std::move(name); }
    INSAttributeDictionary& customAttributes() { return customAttributes_; }
    const INSAttributeDictionary& customAttributes() const { return customAttributes_; }
    void setCustomAttributes(INSAttributeDictionary attributes) {
        customAttributes_ = std::move(attributes);
    }
    INSAttributeDictionary& predefinedAttributes() { return predefinedAttributes_; }
    const INSAttributeDictionary& predefinedAttributes() const { return predefinedAttributes_; }
    void setPredefinedAttributes(INSAttributeDictionary attributes) {
        predefinedAttributes_ = std::move(attributes);
    }

private:
    static Ptr make(const char* kind, nlohmann::json customAttributes);

    std::string predefinedEventName_;
    INSAttributeDictionary customAttributes_;
    INSAttributeDictionary predefinedAttributes_;
};
