/*
 * Implements the exact decimal value. Every path that builds one goes through normalized, which
 * brings the exponent into range and moves trailing zeros into it, so each value has one
 * (mantissa, exponent) pair. Comparison works on digit strings, so exponents far apart never
 * overflow. jsonValue gives either an exact integer or the double read back from description's
 * text. A result beyond the range gives nothing, except in the constructor, which clamps.
 */
#include "kits/analytics/INSDecimalNumber.h"

#include <charconv>
#include <limits>

namespace {

constexpr std::uint64_t kMaxMantissa = std::numeric_limits<std::uint64_t>::max();

// Multiplies in place only when the product stays within 64 bits; on false the value is left
// unchanged.
bool multiplyBy10(std::uint64_t& value) {
    if (value > kMaxMantissa / 10) return false;
    value *= 10;
    return true;
}

// Brings exponent into range without changing the value where the mantissa allows; nothing when
// the magnitude is too large. Too small a magnitude loses digits toward zero.
std::optional<std::pair<std::uint64_t, int>> normalized(std::uint64_t mantissa,
                                                        std::int64_t exponent) {
    // Zero gets exponent 0 whatever was asked, so every zero prints and compares the same.
    if (mantissa == 0) return std::make_pair(std::uint64_t{0}, 0);
    // Too large an exponent moves into the mantissa: 5 x 10^130 becomes 5000 x 10^127. Once the
    // mantissa would overflow, the value is out of range.
    while (exponent > INSDecimalNumber::kMaxExponent) {
        if (!multiplyBy10(mantissa)) return std::nullopt;
        --exponent;
    }
    // Too small an exponent drops low digits, cutting toward zero: 123 x 10^-130 becomes 1 x
    // 10^-128. A value that runs out of digits becomes zero.
    while (exponent < INSDecimalNumber::kMinExponent) {
        mantissa /= 10;
        ++exponent;
        if (mantissa == 0) return std::make_pair(std::uint64_t{0}, 0);
    }
    // Trailing zeros go into the exponent, so equal values have one form.
    while (mantissa % 10 == 0 && exponent < INSDecimalNumber::kMaxExponent) {
        mantissa /= 10;
        ++exponent;
    }
    return std::make_pair(mantissa, static_cast<int>(exponent));
}

int compareMagnitudes(std::uint64_t ma, int ea, std::uint64_t mb, int eb) {
    // Zero is below any nonzero magnitude; signs are left to the caller.
    if (ma == 0 || mb == 0) return (ma != 0) - (mb != 0);
    std::string da = std::to_string(ma);
    std::string db = std::to_string(mb);
    // Digit count plus exponent places the leading digit, so the larger sum is the larger
    // magnitude.
    const std::int64_t magnitudeA = static_cast<std::int64_t>(da.size()) + ea;
    const std::int64_t magnitudeB = static_cast<std::int64_t>(db.size()) + eb;
    if (magnitudeA != magnitudeB) return magnitudeA < magnitudeB ? -1 : 1;
    // With the leading digits aligned, zero padding turns text order into digit order. For
    // example, 1.5 (15, -1) against 2 (2, 0) compares "15" with "20" and gives -1.
    const std::size_t length = std::max(da.size(), db.size());
    da.resize(length, '0');
    db.resize(length, '0');
    const int order = da.compare(db);
    return (order > 0) - (order < 0);
}

}  // namespace

INSDecimalNumber::INSDecimalNumber(std::int64_t mantissa, int exponent) {
    negative_ = mantissa < 0;
    // Negating in unsigned arithmetic also covers the most negative int64, whose magnitude no
    // int64 holds.
    const std::uint64_t magnitude = negative_
                                        ? std::uint64_t{0} - static_cast<std::uint64_t>(mantissa)
                                        : static_cast<std::uint64_t>(mantissa);
    if (auto n = normalized(magnitude, exponent)) {
        mantissa_ = n->first;
        exponent_ = n->second;
    } else {
        // A magnitude beyond the range is clamped to the largest, keeping the sign already set.
        mantissa_ = kMaxMantissa;
        exponent_ = kMaxExponent;
    }
}

INSDecimalNumber INSDecimalNumber::maximum() {
    INSDecimalNumber number;
    number.mantissa_ = kMaxMantissa;
    number.exponent_ = kMaxExponent;
    return number;
}

std::optional<INSDecimalNumber> INSDecimalNumber::fromString(std::string_view text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

    std::uint64_t mantissa = 0;
    bool dropping = false;  // once a digit did not fit, every later one is dropped too
    std::int64_t exponent = 0;
    bool anyDigit = false;
    bool seenPoint = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        anyDigit = true;
        // Leading zeros add nothing to the mantissa. For "0.05", both zeros are skipped, the
        // second lowering the exponent, and the 5 then ends with exponent -2.
        if (mantissa == 0 && c == '0') {
            if (seenPoint) --exponent;  // a leading zero after the point only moves the point
            continue;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // A digit is kept only while mantissa x 10 + digit fits. Of twenty nines, nineteen are
        // kept and the last only raises the exponent, giving 9999999999999999999 x 10^1; a dropped
        // fractional digit changes nothing.
        if (!dropping && mantissa <= (kMaxMantissa - digit) / 10) {
            mantissa = mantissa * 10 + digit;
            if (seenPoint) --exponent;
        } else {
            dropping = true;
            if (!seenPoint) ++exponent;  // a dropped integer digit still counts a place
        }
    }
    // A sign or point without any digit, as in "-" or ".", is no number.
    if (!anyDigit) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponentNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponentNegative = text[i++] == '-';
        }
        // An exponent marker at the end, alone or after its sign, is invalid; other non-digits
        // there fail at the final check.
        if (i == text.size()) return std::nullopt;
        std::int64_t written = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Digits stop adding once the written exponent reaches 100000, far past the range, so
            // it cannot overflow. normalized then refuses it or reduces the value to zero.
            if (written < 100000) written = written * 10 + (text[i] - '0');
        }
        exponent += exponentNegative ? -written : written;
    }
    // Leftover text, such as a second point or a letter, means the text is not one number.
    if (i != text.size()) return std::nullopt;
    auto n = normalized(mantissa, exponent);
    if (!n) return std::nullopt;
    INSDecimalNumber number;
    number.mantissa_ = n->first;
    number.exponent_ = n->second;
    // "-0", and a value cut to zero, come out non-negative.
    number.negative_ = negative && n->first != 0;
    return number;
}

INSDecimalNumber INSDecimalNumber::negated() const {
    INSDecimalNumber number = *this;
    // Zero stays non-negative when negated.
    number.negative_ = !negative_ && mantissa_ != 0;
    return number;
}

std::optional<INSDecimalNumber> INSDecimalNumber::multipliedByPowerOf10(int power) const {
    // The sum is taken in 64 bits so it is exact before normalized checks the range.
    auto n = normalized(mantissa_, static_cast<std::int64_t>(exponent_) + power);
    if (!n) return std::nullopt;
    INSDecimalNumber number;
    number.mantissa_ = n->first;
    number.exponent_ = n->second;
    number.negative_ = negative_ && n->first != 0;
    return number;
}

std::optional<INSDecimalNumber> INSDecimalNumber::dividedByPowerOf10(int power) const {
    return multipliedByPowerOf10(-power);
}

int INSDecimalNumber::compare(const INSDecimalNumber& other) const {
    const bool a = isNegative();
    const bool b = other.isNegative();
    // Opposite signs decide without looking at digits; for two negatives the magnitude order is
    // reversed.
    if (a != b) return a ? -1 : 1;
    const int magnitude = compareMagnitudes(mantissa_, exponent_, other.mantissa_, other.exponent_);
    return a ? -magnitude : magnitude;
}

std::string INSDecimalNumber::description() const {
    if (mantissa_ == 0) return "0";
    const std::string digits = std::to_string(mantissa_);
    const std::int64_t length = static_cast<std::int64_t>(digits.size());
    std::string out = isNegative() ? "-" : "";
    constexpr std::int64_t kLongest = 40;
    // Whole values of up to 40 characters are written out, so 199 x 10^4 prints "1990000".
    if (exponent_ >= 0 && length + exponent_ <= kLongest) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent_), '0');
    } else if (exponent_ < 0 && -exponent_ <= kLongest) {
        // 199 x 10^-2 has point 1 and prints "1.99"; 5 x 10^-3 has point -2 and prints "0.005".
        const std::int64_t point = length + exponent_;  // digits before the point
        if (point > 0) {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        // The written exponent is that of the leading digit: maximum() has 20 digits and exponent
        // 127, so it prints e+146.
        const std::int64_t scientific = exponent_ + length - 1;
        out += scientific < 0 ? "e-" : "e+";
        out += std::to_string(scientific < 0 ? -scientific : scientific);
    }
    return out;
}

nlohmann::json INSDecimalNumber::jsonValue() const {
    if (exponent_ >= 0) {
        std::uint64_t whole = mantissa_;
        bool fits = true;
        // Scales the mantissa up to the whole number, stopping at the first step that would
        // overflow.
        for (int k = 0; k < exponent_ && fits; ++k) fits = multiplyBy10(whole);
        if (fits) {
            if (!isNegative()) return whole;
            // A negative whole fits int64 down to -2^63, and the unsigned subtraction wraps to
            // that negative value's bit pattern.
            if (whole <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                return static_cast<std::int64_t>(std::uint64_t{0} - whole);
            }
        }
    }
    // Anything else is read from the printed decimal text, giving the double nearest that text.
    const std::string text = description();
    double value = 0;
    // from_chars, unlike strtod, does not follow the process's locale.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text that does not convert, such as a magnitude beyond double's range, gives the largest
    // finite double of the same sign.
    if (result.ec != std::errc()) {
        return isNegative() ? -std::numeric_limits<double>::max()
                            : std::numeric_limits<double>::max();
    }
    return value;
}
