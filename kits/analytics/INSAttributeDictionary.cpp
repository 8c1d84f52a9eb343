#include "kits/analytics/INSAttributeDictionary.h"

#include <fmt/format.h>

#include <utility>

#include "platform/runtime/ConsoleLog.h"

namespace {

// How an entry is shown in a console line: strings as they are, anything else as JSON.
std::string shown(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length of the UTF-8 sequence a lead byte starts, 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

INSAttributeDictionary::INSAttributeDictionary(nlohmann::json dictionary) {
    if (dictionary.is_null()) return;
    if (!dictionary.is_object()) {
        platform::consoleLog("[Insights] Event attributes must be a dictionary. Ignoring " +
                             shown(dictionary));
        return;
    }
    // The entries move over whole, map nodes and all: an event is made on the caller's thread,
    // and this keeps a few attributes from costing more than the caller's own dictionary did.
    Object& source = dictionary.get_ref<Object&>();
    while (!source.empty()) {
        Object::node_type entry = source.extract(source.begin());
        if (entry.mapped().is_null()) continue;
        if (!admits(entry.key(), entry.mapped())) continue;
        store(std::move(entry));
    }
}

bool INSAttributeDictionary::admits(const std::string& key, const nlohmann::json& value) const {
    if (raw_.size() >= kMaxEntries) {
        platform::consoleLog(fmt::format(
            "[Insights] Maximum number of Event attributes exceeded. Ignoring entry {}:{}", key,
            shown(value)));
        return false;
    }
    if (!isValidUtf8(key)) {
        platform::consoleLog(fmt::format(
            "[Insights] Event attribute keys must be of type NSString. Ignoring entry {}:{}", key,
            shown(value)));
        return false;
    }
    if (!validAttributeValue(value)) {
        platform::consoleLog(
            fmt::format("[Insights] Event attribute values must be of type NSString or NSNumber. "
                        "Ignoring entry {}:{}",
                        key, shown(value)));
        return false;
    }
    return true;
}

void INSAttributeDictionary::store(Object::node_type entry) {
    truncateInPlace(entry.key());
    truncateInPlace(entry.mapped());
    Object& raw = raw_.get_ref<Object&>();
    auto inserted = raw.insert(std::move(entry));
    // An entry under the same (shortened) key is replaced.
    if (!inserted.inserted) inserted.position->second = std::move(inserted.node.mapped());
}

void INSAttributeDictionary::addEntry(nlohmann::json value, std::string key) {
    if (value.is_null() || !admits(key, value)) return;
    Object single;
    single.emplace(std::move(key), std::move(value));
    store(single.extract(single.begin()));
}

void INSAttributeDictionary::addAttribute(nlohmann::json value, const nlohmann::json& key) {
    if (value.is_null() || key.is_null()) return;
    if (!key.is_string()) {
        // The entry limit is reported first, as for a key of the right type.
        if (raw_.size() >= kMaxEntries) {
            platform::consoleLog(fmt::format(
                "[Insights] Maximum number of Event attributes exceeded. Ignoring entry {}:{}",
                shown(key), shown(value)));
        } else {
            platform::consoleLog(fmt::format(
                "[Insights] Event attribute keys must be of type NSString. Ignoring entry {}:{}",
                shown(key), shown(value)));
        }
        return;
    }
    addEntry(std::move(value), key.get_ref<const std::string&>());
}

void INSAttributeDictionary::addBooleanAttribute(std::optional<bool> value,
                                                 const std::string& key) {
    std::optional<std::string> serialized = serializeSuccess(value);
    if (!serialized) return;
    addEntry(std::move(*serialized), key);
}

void INSAttributeDictionary::addPriceAttribute(const std::optional<INSDecimalNumber>& price,
                                               const std::string& key) {
    std::optional<INSDecimalNumber> micros = serializePriceToMicros(price);
    if (!micros) return;
    addEntry(micros->jsonValue(), key);
}

std::optional<std::string> INSAttributeDictionary::serializeSuccess(std::optional<bool> value) {
    if (!value) return std::nullopt;
    return *value ? "true" : "false";
}

INSDecimalNumber INSAttributeDictionary::largestAcceptedPrice() {
    // Dividing by a power of ten only moves the exponent, so this is exact and in range.
    return *INSDecimalNumber::maximum().dividedByPowerOf10(kPriceMultiplierPowerOf10);
}

std::optional<INSDecimalNumber> INSAttributeDictionary::serializePriceToMicros(
    const std::optional<INSDecimalNumber>& price) {
    if (!price) return std::nullopt;
    // A price below the negative of the largest accepted one would leave the decimal range as
    // surely as one above it: both are refused the same way.
    const INSDecimalNumber largest = largestAcceptedPrice();
    std::optional<INSDecimalNumber> micros;
    if (!(*price > largest) && !(*price < largest.negated())) {
        micros = price->multipliedByPowerOf10(kPriceMultiplierPowerOf10);
    }
    if (!micros) {
        platform::consoleLog(
            "[Insights] Maximum value for a price attribute exceeded. Ignoring price attribute "
            "with value: " +
            price->description());
    }
    return micros;
}

bool INSAttributeDictionary::validAttributeValue(const nlohmann::json& value) {
    if (value.is_number() || value.is_boolean()) return true;
    return value.is_string() && isValidUtf8(value.get_ref<const std::string&>());
}

nlohmann::json INSAttributeDictionary::truncateAttribute(nlohmann::json value) {
    if (value.is_string()) truncateInPlace(value.get_ref<std::string&>());
    return value;
}

void INSAttributeDictionary::truncateInPlace(nlohmann::json& value) {
    if (value.is_string()) truncateInPlace(value.get_ref<std::string&>());
}

void INSAttributeDictionary::truncateInPlace(std::string& text) {
    // A UTF-8 string never has more UTF-16 units than bytes.
    if (text.size() <= kMaxLength || utf16Length(text) <= kMaxLength) return;
    platform::consoleLog(fmt::format(
        "[Insights] Maximum length for an Event attributes exceeded. Truncating to {} characters.",
        kMaxLength));
    text.resize(prefixWithinUtf16Units(text, kMaxLength).size());
}

std::size_t INSAttributeDictionary::utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // every character starts with a non-continuation
        if (byte >= 0xF0) ++units;           // and one of four bytes needs a surrogate pair
    }
    return units;
}

std::string_view INSAttributeDictionary::prefixWithinUtf16Units(std::string_view utf8,
                                                                std::size_t maxUnits) {
    std::size_t position = 0;
    std::size_t units = 0;
    while (position < utf8.size()) {
        std::size_t length = sequenceLength(static_cast<unsigned char>(utf8[position]));
        if (length == 0) length = 1;
        const std::size_t needed = length == 4 ? 2 : 1;
        if (units + needed > maxUnits || position + length > utf8.size()) break;
        units += needed;
        position += length;
    }
    return utf8.substr(0, position);
}

bool INSAttributeDictionary::isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequenceLength(lead);
        if (length == 0 || i + length > n) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // The second byte's range excludes overlong forms, surrogates and code points past
        // U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string INSAttributeDictionary::description() const {
    return raw_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
