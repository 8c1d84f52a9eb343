#pragma once
// Property-list values (strings, integers, reals, booleans, dates, data, arrays, dictionaries)
// and their XML and binary file forms, read and written through libplist.
//
// Reading never trusts the input: a file that is not a property list gives no value and an error
// text. Thread: any; values are plain data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue>;
    using Data = std::vector<std::uint8_t>;
    // Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
    struct Date {
        double secondsSinceReferenceDate = 0;
        bool operator==(const Date&) const = default;
    };

    PlistValue() = default;
    PlistValue(bool v) : value_(v) {}
    PlistValue(int v) : value_(static_cast<std::int64_t>(v)) {}
    PlistValue(std::int64_t v) : value_(v) {}
    PlistValue(double v) : value_(v) {}
    PlistValue(const char* v) : value_(std::string(v)) {}
    PlistValue(std::string v) : value_(std::move(v)) {}
    PlistValue(Data v) : value_(std::move(v)) {}
    PlistValue(Date v) : value_(v) {}
    PlistValue(Array v) : value_(std::move(v)) {}
    PlistValue(Dictionary v) : value_(std::move(v)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(value_); }
    bool isReal() const { return std::holds_alternative<double>(value_); }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isData() const { return std::holds_alternative<Data>(value_); }
    bool isDate() const { return std::holds_alternative<Date>(value_); }
    bool isArray() const { return std::holds_alternative<Array>(value_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(value_); }

    // Each answers null when the value holds another type.
    const bool* asBool() const { return std::get_if<bool>(&value_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&value_); }
    const double* asReal() const { return std::get_if<double>(&value_); }
    const std::string* asString() const { return std::get_if<std::string>(&value_); }
    const Data* asData() const { return std::get_if<Data>(&value_); }
    const Date* asDate() const { return std::get_if<Date>(&value_); }
    const Array* asArray() const { return std::get_if<Array>(&value_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&value_); }

    // The entry of a dictionary, or null (also when this is not a dictionary).
    const PlistValue* find(const std::string& key) const;

    // The boolean reading of a number or a string: a non-zero number; a string that begins, after
    // blanks, a sign and zeros, with Y, y, T, t or a digit 1 to 9. Anything else is false.
    bool boolValue() const;

    bool operator==(const PlistValue&) const = default;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array,
                 Dictionary>
        value_;
};

// Parses an XML or binary property list. No value (and the reason in *error) on failure.
std::optional<PlistValue> parsePropertyList(std::string_view bytes, std::string* error = nullptr);
std::optional<PlistValue> readPropertyListFile(const std::string& path,
                                               std::string* error = nullptr);
// The XML form of a value; a null value has none (empty string).
std::string xmlPropertyList(const PlistValue& value);

}  // namespace platform
