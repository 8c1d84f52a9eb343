#pragma once
// A base-ten number for prices: a sign, a 64-bit mantissa (up to 20 digits) and a power of ten
// from -128 to 127, so that 1.99 is exactly 1.99 and a price times 1000000 is exact. Prices are
// handed to the analytics kit as these, never as binary floating point, so that millionths come out
// right.
//
// The range is that of the type: magnitudes up to maximum() (18446744073709551615 x 10^127); an
// operation whose result would leave it gives nothing instead of raising.
//
// Thread: any; a value type.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

class INSDecimalNumber {
public:
    static constexpr int kMinExponent = -128;
    static constexpr int kMaxExponent = 127;

    // mantissa x 10^exponent; an exponent outside the range is brought into it when the value
    // allows (trailing zeros), else the result is clamped to the largest magnitude or to zero.
    constexpr INSDecimalNumber() = default;
    INSDecimalNumber(std::int64_t mantissa, int exponent = 0);  // NOLINT: a number reads as one

    // "1.99", "-0.5", "12e3", "  7  "; nothing for text that is not one decimal number or is out
    // of range. Digits past what the mantissa holds are dropped (the value is cut toward zero).
    static std::optional<INSDecimalNumber> fromString(std::string_view text);
    static INSDecimalNumber maximum();

    bool isNegative() const { return negative_ && mantissa_ != 0; }
    bool isZero() const { return mantissa_ == 0; }
    std::uint64_t mantissa() const { return mantissa_; }
    int exponent() const { return exponent_; }

    INSDecimalNumber negated() const;
    // this x 10^power; nothing when the result leaves the range.
    std::optional<INSDecimalNumber> multipliedByPowerOf10(int power) const;
    // this / 10^power (exact: only the exponent moves); nothing when the result leaves the range.
    std::optional<INSDecimalNumber> dividedByPowerOf10(int power) const;

    // -1, 0 or 1 as this is less than, equal to or greater than other (by value: 1.50 == 1.5).
    int compare(const INSDecimalNumber& other) const;
    bool operator==(const INSDecimalNumber& other) const { return compare(other) == 0; }
    bool operator<(const INSDecimalNumber& other) const { return compare(other) < 0; }
    bool operator>(const INSDecimalNumber& other) const { return compare(other) > 0; }

    // Plain decimal text without an exponent where it stays short ("1990000", "-0.5"), else
    // scientific ("1.8446744073709551615e+146").
    std::string description() const;
    // The value as a JSON number: an integer when it is whole and fits 64 bits, else the nearest
    // double (which prints back as the shortest text that reads as that double).
    nlohmann::json jsonValue() const;

private:
    std::uint64_t mantissa_ = 0;
    std::int32_t exponent_ = 0;
    bool negative_ = false;
};
