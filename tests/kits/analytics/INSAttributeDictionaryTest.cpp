// The attribute dictionary's limits and encodings: entry count, lengths in UTF-16 units without
// splitting a character, value and key types, booleans and prices.
#include <gtest/gtest.h>

#include <string>

#include "kits/analytics/INSAttributeDictionary.h"
#include "kits/analytics/INSDecimalNumber.h"
#include "tests/support/ConsoleCapture.h"

// Failures show the number, not its bytes.
void PrintTo(const INSDecimalNumber& number, std::ostream* out) {
    *out << number.description();
}

namespace {

using nlohmann::json;
using testsupport::ConsoleCapture;

// This exact line is expected once for each value or key that gets cut.
const std::string kTruncating =
    "[Insights] Maximum length for an Event attributes exceeded. Truncating to 100 characters.";

// Keys below 10 get a zero pad (k00 to k09) so that the object's key order, which for this json
// type is sorted, matches numeric order and k21 to k24 come last.
std::string keyNumber(int i) {
    return (i < 10 ? "k0" : "k") + std::to_string(i);
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Twenty-five entries against a limit of 21: k00 to k20 are kept, and each refused entry gets its
// own line naming key:value.
TEST(INSAttributeDictionaryTest, KeepsTwentyOneEntriesAndReportsEachOneRefused) {
    ConsoleCapture console;
    json given = json::object();
    for (int i = 0; i < 25; ++i) given[keyNumber(i)] = i;
    INSAttributeDictionary attributes(given);
    const json& kept = attributes.dictionaryRepresentation();
    ASSERT_EQ(kept.size(), 21u);
    // Keys are taken in the object's order, so the last four are the ones refused.
    EXPECT_TRUE(kept.contains("k20"));
    EXPECT_FALSE(kept.contains("k21"));
    EXPECT_EQ(
        console.lines(),
        (std::vector<std::string>{
            "[Insights] Maximum number of Event attributes exceeded. Ignoring entry k21:21",
            "[Insights] Maximum number of Event attributes exceeded. Ignoring entry k22:22",
            "[Insights] Maximum number of Event attributes exceeded. Ignoring entry k23:23",
            "[Insights] Maximum number of Event attributes exceeded. Ignoring entry k24:24"}));

    // A full dictionary refuses even a key it already holds.
    console.clear();
    // addAttribute takes the value first and the key second. Re-adding the held key k00 while full
    // is refused with one line, and its value stays 0.
    attributes.addAttribute("new", "k00");
    EXPECT_EQ(attributes.dictionaryRepresentation()["k00"], 0);
    EXPECT_EQ(console.lines().size(), 1u);
}

TEST(INSAttributeDictionaryTest, CutsLongTextToOneHundredUnitsOnCharacterBoundaries) {
    const std::string e_acute = "\xC3\xA9";       // one unit, two bytes
    const std::string han = "\xE6\xBC\xA2";       // one unit, three bytes
    const std::string grin = "\xF0\x9F\x98\x80";  // two units (a surrogate pair), four bytes
    struct Case {
        const char* name;
        std::string value;
        std::string stored;
        bool reported;
    };
    // "pair ending at the limit": 98 units plus the pair is exactly 100, so only the trailing "b"
    // (unit 101) is cut.
    const Case cases[] = {
        {"100 ASCII: whole", std::string(100, 'a'), std::string(100, 'a'), false},
        {"101 ASCII: cut", std::string(101, 'a'), std::string(100, 'a'), true},
        {"100 two-byte characters: whole", repeat(e_acute, 100), repeat(e_acute, 100), false},
        {"101 two-byte characters: cut", repeat(e_acute, 101), repeat(e_acute, 100), true},
        {"101 three-byte characters: cut", repeat(han, 101), repeat(han, 100), true},
        {"50 pairs: whole", repeat(grin, 50), repeat(grin, 50), false},
        {"51 pairs: cut", repeat(grin, 51), repeat(grin, 50), true},
        // The pair would take units 100 and 101: it goes whole, leaving 99 units.
        {"pair across the limit", std::string(99, 'a') + grin, std::string(99, 'a'), true},
        {"pair ending at the limit", std::string(98, 'a') + grin + "b", std::string(98, 'a') + grin,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        INSAttributeDictionary attributes;
        attributes.addAttribute(c.value, "key");
        const json& stored = attributes.dictionaryRepresentation()["key"];
        EXPECT_EQ(stored.get<std::string>(), c.stored);
        // After a cut the text must still be valid UTF-8, which shows no multi-byte sequence was
        // split.
        EXPECT_TRUE(INSAttributeDictionary::isValidUtf8(stored.get<std::string>()));
        EXPECT_EQ(console.lines(),
                  c.reported ? std::vector<std::string>{kTruncating} : std::vector<std::string>{});
        // The cut text still reads as JSON.
        EXPECT_NO_THROW(attributes.dictionaryRepresentation().dump());
    }
}

// The key is cut to 100 units like a value, and the same line is printed.
TEST(INSAttributeDictionaryTest, LongKeyIsStoredUnderItsFirstHundredUnits) {
    ConsoleCapture console;
    INSAttributeDictionary attributes;
    attributes.addAttribute("v", std::string(150, 'k'));
    EXPECT_EQ(attributes.dictionaryRepresentation(), (json{{std::string(100, 'k'), "v"}}));
    EXPECT_EQ(console.lines(), std::vector<std::string>{kTruncating});
}

// Each case lists the value before the key, matching addAttribute. Booleans are taken as numbers,
// while a null key or value is skipped without any line.
TEST(INSAttributeDictionaryTest, RefusesKeysAndValuesOfOtherTypesAndIgnoresMissingOnes) {
    const std::string keys = "[Insights] Event attribute keys must be of type NSString. ";
    const std::string values =
        "[Insights] Event attribute values must be of type NSString or NSNumber. ";
    struct Case {
        const char* name;
        json value;
        json key;
        std::string message;  // empty: stored
    };
    const Case cases[] = {
        {"number key", "valid", 5, keys + "Ignoring entry 5:valid"},
        {"array value", json::array({1, 2}), "k", values + "Ignoring entry k:[1,2]"},
        {"object value", json{{"a", 1}}, "k", values + "Ignoring entry k:{\"a\":1}"},
        {"value not UTF-8", "bad\xFF", "k", values + "Ignoring entry k:bad\xFF"},
        {"key not UTF-8", "v", "\xC0\xAF", keys + "Ignoring entry \xC0\xAF:v"},
        {"null value", nullptr, "k", ""},
        {"null key", "v", nullptr, ""},
        {"integer", 7, "k", ""},
        {"double", 2.5, "k", ""},
        {"boolean counts as a number", true, "k", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        INSAttributeDictionary attributes;
        attributes.addAttribute(c.value, c.key);
        // An entry is stored only when no message is expected and neither the key nor the value is
        // null.
        const bool stored = c.message.empty() && !c.value.is_null() && !c.key.is_null();
        EXPECT_EQ(attributes.count(), stored ? 1u : 0u);
        EXPECT_EQ(console.lines(), c.message.empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{c.message});
    }

    ConsoleCapture console;
    // Building from an array reports one line, while building from null gives an empty dictionary
    // silently.
    EXPECT_EQ(INSAttributeDictionary(json::array({"a"})).count(), 0u);
    EXPECT_EQ(INSAttributeDictionary(nullptr).count(), 0u);
    EXPECT_EQ(console.lines().size(), 1u);  // only the array
}

// Booleans are stored as the strings "true" and "false"; a missing one adds no entry.
TEST(INSAttributeDictionaryTest, BooleansBecomeTextAndMissingOnesAddNothing) {
    INSAttributeDictionary attributes;
    attributes.addBooleanAttribute(true, "yes");
    attributes.addBooleanAttribute(false, "no");
    attributes.addBooleanAttribute(std::nullopt, "missing");
    EXPECT_EQ(attributes.dictionaryRepresentation(), (json{{"yes", "true"}, {"no", "false"}}));
}

// Prices are stored multiplied by 10^6, so 1.99 becomes 1990000 and 0.0000001 becomes 0.1. The
// largest accepted price is 18446744073709551615 × 10^121; times 10^6 that is exactly maximum(),
// 1.8446744073709551615e+146, so ten times the largest overflows and is refused.
TEST(INSAttributeDictionaryTest, PricesAreMillionthsAndPricesOutOfRangeEitherWayAreRefused) {
    const std::string refused =
        "[Insights] Maximum value for a price attribute exceeded. Ignoring price attribute with "
        "value: ";
    const INSDecimalNumber largest = INSAttributeDictionary::largestAcceptedPrice();
    EXPECT_EQ(largest, *INSDecimalNumber::fromString("18446744073709551615e121"));
    const INSDecimalNumber beyond = *largest.multipliedByPowerOf10(1);
    struct Case {
        const char* name;
        INSDecimalNumber price;
        json stored;  // null: refused
    };
    const Case cases[] = {
        {"half", *INSDecimalNumber::fromString("0.5"), 500000},
        {"1.99", *INSDecimalNumber::fromString("1.99"), 1990000},
        {"negative", *INSDecimalNumber::fromString("-2.5"), -2500000},
        {"below a millionth", *INSDecimalNumber::fromString("0.0000001"), 0.1},
        {"large but whole", INSDecimalNumber(9000000, 6), 9000000000000000000ULL},
        {"the largest", largest, largest.multipliedByPowerOf10(6)->jsonValue()},
        {"the most negative", largest.negated(),
         largest.negated().multipliedByPowerOf10(6)->jsonValue()},
        {"beyond the largest", beyond, nullptr},
        {"beyond the most negative", beyond.negated(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        INSAttributeDictionary attributes;
        // A refused price must not throw; it only prints the refusal line with the price's
        // description.
        EXPECT_NO_THROW(attributes.addPriceAttribute(c.price, "item_price"));
        if (c.stored.is_null()) {
            EXPECT_EQ(attributes.count(), 0u);
            EXPECT_EQ(console.lines(), std::vector<std::string>{refused + c.price.description()});
        } else {
            EXPECT_EQ(attributes.dictionaryRepresentation()["item_price"], c.stored);
            EXPECT_TRUE(console.lines().empty());
        }
    }
    INSAttributeDictionary attributes;
    // A missing price adds no entry.
    attributes.addPriceAttribute(std::nullopt, "item_price");
    EXPECT_EQ(attributes.count(), 0u);
}

// Text is parsed exactly and described in normalised form: trailing zeros dropped, -0 shown as 0.
// At most 19 significant digits are kept and the rest become zeros; an exponent out of range, or
// text that is not a number, yields nullopt.
TEST(INSDecimalNumberTest, ReadsDecimalTextExactlyAndRefusesWhatIsNotANumber) {
    struct Case {
        const char* text;
        const char* description;  // null: not a number
    };
    const Case cases[] = {
        {"1.99", "1.99"},
        {" -0.50 ", "-0.5"},
        {"12e3", "12000"},
        {"0.000", "0"},
        {"-0", "0"},
        {".5", "0.5"},
        {"1.5E-3", "0.0015"},
        {"123456789012345678901234", "123456789012345678900000"},  // past 19 digits: cut
        {"1e200", nullptr},                                        // out of range
        {"", nullptr},
        {"abc", nullptr},
        {"1.2.3", nullptr},
        {"1e", nullptr},
        {"--1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto number = INSDecimalNumber::fromString(c.text);
        if (c.description == nullptr) {
            EXPECT_FALSE(number.has_value());
        } else {
            ASSERT_TRUE(number.has_value());
            EXPECT_EQ(number->description(), c.description);
        }
    }
    // The two-argument form is mantissa and exponent: 150 × 10^-2 equals 15 × 10^-1, and 1 × 10^3
    // is greater than 999.
    EXPECT_EQ(INSDecimalNumber(150, -2), INSDecimalNumber(15, -1));
    EXPECT_LT(INSDecimalNumber(-3), INSDecimalNumber(2));
    EXPECT_GT(INSDecimalNumber(1, 3), INSDecimalNumber(999));
    EXPECT_EQ(INSDecimalNumber::maximum().description(), "1.8446744073709551615e+146");
}

}  // namespace
