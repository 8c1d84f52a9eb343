/*
 * Builds the predefined events. Each factory starts from make(), which sets the kind name and
 * wraps the caller's custom JSON in an attribute dictionary. The factory then adds its own keys to
 * predefinedAttributes_ in a fixed order, through the two local helpers or the dictionary's
 * boolean and price adders. A nullopt text argument adds nothing here; flags, prices and JSON
 * numbers go to the dictionary as given, so what it keeps of a missing one is its own rule.
 * dictionaryRepresentation() and description() read the three fields back.
 */
#include "kits/analytics/INSPredefinedEvent.h"

#include <utility>

namespace {

// A nullopt leaves the key out entirely; a present value, even an empty string, is moved into the
// dictionary under key.
void addText(INSAttributeDictionary& attributes, INSPredefinedEvent::Text value, const char* key) {
    if (value) attributes.addEntry(std::move(*value), key);
}

// Unlike addText there is no check here: the JSON value, null included, goes straight to addEntry,
// which decides what to keep.
void addNumber(INSAttributeDictionary& attributes, nlohmann::json value, const char* key) {
    attributes.addEntry(std::move(value), key);
}

}  // namespace

// The shared start of every factory: the kind literal is copied into predefinedEventName_, and
// predefinedAttributes_ is left empty for the caller to fill.
INSPredefinedEvent::Ptr INSPredefinedEvent::make(const char* kind,
                                                 nlohmann::json customAttributes) {
    auto event = std::make_shared<INSPredefinedEvent>();
    event->predefinedEventName_ = kind;
    event->customAttributes_ = INSAttributeDictionary(std::move(customAttributes));
    return event;
}

// Adds "method", then "success"; a nullopt method adds no key, while success reaches
// addBooleanAttribute whatever it holds.
INSPredefinedEvent::Ptr INSPredefinedEvent::signUpEventWithMethod(Text method, Flag success,
                                                                  nlohmann::json custom) {
    Ptr event = make("sign_up", std::move(custom));
    addText(event->predefinedAttributes_, std::move(method), "method");
    event->predefinedAttributes_.addBooleanAttribute(success, "success");
    return event;
}

// The same two keys as sign-up, so the two events differ only by predefined_type.
INSPredefinedEvent::Ptr INSPredefinedEvent::loginEventWithMethod(Text method, Flag success,
                                                                 nlohmann::json custom) {
    Ptr event = make("login", std::move(custom));
    addText(event->predefinedAttributes_, std::move(method), "method");
    event->predefinedAttributes_.addBooleanAttribute(success, "success");
    return event;
}

// Four optional text keys; for example, only method and contentId given yields just "method" and
// "content_id".
INSPredefinedEvent::Ptr INSPredefinedEvent::shareEventWithMethod(Text method, Text contentName,
                                                                 Text contentType, Text contentId,
                                                                 nlohmann::json custom) {
    Ptr event = make("share", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    addText(a, std::move(method), "method");
    addText(a, std::move(contentName), "content_name");
    addText(a, std::move(contentType), "content_type");
    addText(a, std::move(contentId), "content_id");
    return event;
}

INSPredefinedEvent::Ptr INSPredefinedEvent::inviteEventWithMethod(Text method,
                                                                  nlohmann::json custom) {
    Ptr event = make("invite", std::move(custom));
    addText(event->predefinedAttributes_, std::move(method), "method");
    return event;
}

// The amount goes under "item_price" through addPriceAttribute, and its currency is a separate
// text key, so a reader pairs the two entries.
INSPredefinedEvent::Ptr INSPredefinedEvent::purchaseEventWithPrice(Price price, Text currency,
                                                                   Flag success, Text itemName,
                                                                   Text itemType, Text itemId,
                                                                   nlohmann::json custom) {
    Ptr event = make("purchase", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    a.addPriceAttribute(price, "item_price");
    addText(a, std::move(currency), "currency");
    a.addBooleanAttribute(success, "success");
    addText(a, std::move(itemName), "item_name");
    addText(a, std::move(itemType), "item_type");
    addText(a, std::move(itemId), "item_id");
    return event;
}

INSPredefinedEvent::Ptr INSPredefinedEvent::levelStartEventWithLevelName(Text levelName,
                                                                         nlohmann::json custom) {
    Ptr event = make("level_start", std::move(custom));
    addText(event->predefinedAttributes_, std::move(levelName), "level_name");
    return event;
}

// score goes to addNumber unchecked, so its JSON type decides how it is stored, while a nullopt
// level name is dropped.
INSPredefinedEvent::Ptr INSPredefinedEvent::levelEndEventWithLevelName(Text levelName,
                                                                       nlohmann::json score,
                                                                       Flag success,
                                                                       nlohmann::json custom) {
    Ptr event = make("level_end", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    addText(a, std::move(levelName), "level_name");
    addNumber(a, std::move(score), "score");
    a.addBooleanAttribute(success, "success");
    return event;
}

INSPredefinedEvent::Ptr INSPredefinedEvent::addToCartEventWithPrice(Price price, Text currency,
                                                                    Text itemName, Text itemType,
                                                                    Text itemId,
                                                                    nlohmann::json custom) {
    Ptr event = make("add_to_cart", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    a.addPriceAttribute(price, "item_price");
    addText(a, std::move(currency), "currency");
    addText(a, std::move(itemName), "item_name");
    addText(a, std::move(itemType), "item_type");
    addText(a, std::move(itemId), "item_id");
    return event;
}

// The price key here is "total_price", not the "item_price" of purchase and add-to-cart;
// item_count is stored as given.
INSPredefinedEvent::Ptr INSPredefinedEvent::startCheckoutEventWithPrice(Price price, Text currency,
                                                                        nlohmann::json itemCount,
                                                                        nlohmann::json custom) {
    Ptr event = make("start_checkout", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    a.addPriceAttribute(price, "total_price");
    addText(a, std::move(currency), "currency");
    addNumber(a, std::move(itemCount), "item_count");
    return event;
}

// rating is stored as given through addNumber; the three content keys follow the same order as in
// share and content view.
INSPredefinedEvent::Ptr INSPredefinedEvent::ratingEventWithRating(nlohmann::json rating,
                                                                  Text contentName,
                                                                  Text contentType, Text contentId,
                                                                  nlohmann::json custom) {
    Ptr event = make("rating", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    addNumber(a, std::move(rating), "rating");
    addText(a, std::move(contentName), "content_name");
    addText(a, std::move(contentType), "content_type");
    addText(a, std::move(contentId), "content_id");
    return event;
}

INSPredefinedEvent::Ptr INSPredefinedEvent::contentViewEventWithName(Text contentName,
                                                                     Text contentType,
                                                                     Text contentId,
                                                                     nlohmann::json custom) {
    Ptr event = make("content_view", std::move(custom));
    INSAttributeDictionary& a = event->predefinedAttributes_;
    addText(a, std::move(contentName), "content_name");
    addText(a, std::move(contentType), "content_type");
    addText(a, std::move(contentId), "content_id");
    return event;
}

INSPredefinedEvent::Ptr INSPredefinedEvent::searchEventWithQuery(Text query,
                                                                 nlohmann::json custom) {
    Ptr event = make("search", std::move(custom));
    addText(event->predefinedAttributes_, std::move(query), "query");
    return event;
}

nlohmann::json INSPredefinedEvent::dictionaryRepresentation() const {
    // Filled key by key: a brace list builds a temporary array per entry first, and this runs
    // for every event written.
    nlohmann::json payload = nlohmann::json::object();
    // identifier() comes from INSEvent; both attribute dictionaries are turned into JSON again on
    // every call, not cached.
    payload["eventId"] = identifier();
    payload["predefined_type"] = predefinedEventName_;
    payload["custom_attributes"] = customAttributes_.dictionaryRepresentation();
    payload["predefined_attributes"] = predefinedAttributes_.dictionaryRepresentation();
    return payload;
}

// Kind, predefined attributes and custom attributes, one per line, closed by ">" after the custom
// block.
std::string INSPredefinedEvent::description() const {
    return "<INSPredefinedEvent: " + predefinedEventName_ + "\n" +
           predefinedAttributes_.description() + "\n" + customAttributes_.description() + ">";
}
