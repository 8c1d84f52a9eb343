#pragma once
// The attributes of one event: the caller's custom attributes, or the predefined attributes a
// predefined event adds. It keeps the kit's limits (at most 21 entries, keys and values of at
// most 100 characters, string or number values, prices within range) and the encodings of
// booleans ("true"/"false") and prices (millionths of the currency unit). Every refused or
// shortened entry is reported on the console (whatever the kit's debug mode), never to the
// caller and never by an exception.
//
// Lengths count UTF-16 code units, the unit the service's limit is written in: a character
// outside the Basic Multilingual Plane counts 2. Strings are UTF-8; a cut never splits a
// character, so a string shortened before such a character may keep 99 units. Text that is not
// valid UTF-8 is refused as a value of the wrong type (it could not be written as JSON).
//
// Entries are taken in the order of the dictionary given, which for a JSON object is the order of
// its keys; that order decides which entries survive the entry limit.
//
// Thread: built on the caller's thread, then read-only on the kit's queue.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kits/analytics/INSDecimalNumber.h"

class INSAttributeDictionary {
public:
    // An entry is added only while the dictionary holds fewer than this many.
    static constexpr std::size_t kMaxEntries = 21;
    // The longest key or string value kept, in UTF-16 code units.
    static constexpr std::size_t kMaxLength = 100;
    static constexpr int kPriceMultiplierPowerOf10 = 6;  // 1000000

    INSAttributeDictionary() = default;
    // Every entry of dictionary through addAttribute; null gives an empty dictionary, and anything
    // else that is not an object is refused whole with a console line.
    explicit INSAttributeDictionary(nlohmann::json dictionary);

    // Null value or key: ignored without a message. Otherwise the checks above, in this order:
    // entry count, key type, value type; then key and value are shortened and stored (an entry
    // under the same shortened key is replaced).
    void addAttribute(nlohmann::json value, const nlohmann::json& key);
    // The same with a key known to be text (no JSON key to build).
    void addEntry(nlohmann::json value, std::string key);
    // Stores "true" or "false"; nothing for no value.
    void addBooleanAttribute(std::optional<bool> value, const std::string& key);
    // Stores the price in millionths; a price beyond the largest accepted (either sign) is
    // refused with a console line.
    void addPriceAttribute(const std::optional<INSDecimalNumber>& price, const std::string& key);

    static std::optional<std::string> serializeSuccess(std::optional<bool> value);
    static std::optional<INSDecimalNumber> serializePriceToMicros(
        const std::optional<INSDecimalNumber>& price);
    // maximum() divided by 1000000.
    static INSDecimalNumber largestAcceptedPrice();
    // A string of valid UTF-8 or a number (booleans count as numbers).
    static bool validAttributeValue(const nlohmann::json& value);
    // A string longer than kMaxLength units is reported and cut; anything else comes back whole.
    static nlohmann::json truncateAttribute(nlohmann::json value);
    // The UTF-16 length of valid UTF-8 text.
    static std::size_t utf16Length(std::string_view utf8);
    // The longest prefix of valid UTF-8 text that has at most maxUnits UTF-16 code units and ends
    // on a character boundary.
    static std::string_view prefixWithinUtf16Units(std::string_view utf8, std::size_t maxUnits);
    static bool isValidUtf8(std::string_view text);

    // The entries as they stand (a JSON object), for the event's payload.
    const nlohmann::json& dictionaryRepresentation() const { return raw_; }
    std::size_t count() const { return raw_.size(); }
    std::string description() const;

private:
    using Object = nlohmann::json::object_t;
    // The entry, count and type checks, each refusal with its console line.
    bool admits(const std::string& key, const nlohmann::json& value) const;
    void store(Object::node_type entry);
    static void truncateInPlace(nlohmann::json& value);
    static void truncateInPlace(std::string& text);

    nlohmann::json raw_ = nlohmann::json::object();
};
