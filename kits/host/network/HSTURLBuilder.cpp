/*
 * Builds URL text in one string. Literal pieces are appended as they are, while escaped pieces and
 * query values go through escapeString. The query-parameter count decides whether a parameter
 * starts with "?" (the first) or "&" (every later one). URL() checks the finished text only at the
 * end, so a bad piece shows up only as an empty result.
 */
#include "kits/host/network/HSTURLBuilder.h"

#include <cctype>
#include <cstring>

namespace {

// The range test must come first: strchr would also match a zero byte against the string's
// terminator. Every byte from 0x80 up is escaped on its own, so each byte of a UTF-8 sequence gets
// its own %XX.
bool needsEscape(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return true;
    return std::strchr("\"%<>\\^`{|}#[]", c) != nullptr;
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

HSTURLBuilder HSTURLBuilder::URLWithBase(const std::string& base) {
    HSTURLBuilder builder;
    builder.appendComponent(base);
    return builder;
}

void HSTURLBuilder::appendComponent(const std::string& component) {
    urlString_ += component;
}

void HSTURLBuilder::escapeAndAppendComponent(const std::string& component) {
    urlString_ += escapeString(component);
}

void HSTURLBuilder::appendValue(const std::optional<std::string>& value,
                                const std::string& queryParam) {
    if (!value) return;
    // setQueryParams lets a caller carry on a URL string that already holds parameters, so the
    // next one starts with "&".
    urlString_ += queryParams_ == 0 ? "?" : "&";
    ++queryParams_;
    urlString_ += queryParam;
    urlString_ += "=";
    urlString_ += escapeString(*value);
}

void HSTURLBuilder::appendValue(long long value, const std::string& queryParam) {
    appendValue(std::optional<std::string>(std::to_string(value)), queryParam);
}

std::string HSTURLBuilder::escapeString(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (needsEscape(c)) {
            out += '%';
            // High nibble, then low nibble: a blank (0x20) becomes %20, and byte 0xC3 becomes %C3.
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool HSTURLBuilder::isValidURL(const std::string& text) {
    // scheme ":" then URL characters only; "%" must start an escape; one "#" at most.
    size_t colon = text.find(':');
    // No colon means no scheme, so relative text fails; a colon at index 0 means an empty scheme.
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    bool fragment = false;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
        // Unlike escapeString, this allows "#", "[" and "]", so a fragment or a bracketed host
        // passes.
        if (std::strchr("\"<>\\^`{|}", c) != nullptr) return false;
        if (c == '%') {
            // A "%" needs two hex digits after it. For "a%2" (size 3, i = 1), i + 2 equals the
            // size, so the check fails before text[3] could be read.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return false;
            }
        }
        if (c == '#') {
            if (fragment) return false;
            fragment = true;
        }
    }
    return true;
}

std::optional<std::string> HSTURLBuilder::URL() const {
    if (!isValidURL(urlString_)) return std::nullopt;
    return urlString_;
}
