/*
 * Reads request text through string views. scannedRequestHead walks the head line by line and
 * gathers each Content-Length and Transfer-Encoding field with its continuation lines. Only after
 * the blank line does it judge those fields through contentLengthValue. decodedTargetPath and
 * escapedForLog turn a target into the routed path and a one-line log form, and requestLogText
 * joins them.
 */
#include "RequestText.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace service {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool sameName(std::string_view name, std::string_view lowerCase) {
    if (name.size() != lowerCase.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        // Lowers ASCII only, by adding 32 ('A' 65 becomes 'a' 97); lowerCase is compared
        // unchanged, so it must already be lower case.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
        if (c != lowerCase[i]) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // All-blank text has already returned, so the last non-blank index is at least first.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::uint64_t> contentLengthValue(std::string_view value) {
    // min turns npos (all blanks) into the whole size, leaving an empty view that is then refused.
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value.data() + value.size();
    // from_chars must consume every remaining byte, so "12 " or "1,2" fails on stop != end, and a
    // value above 2^63-1 fails the range test.
    const auto [stop, error] = std::from_chars(value.data(), end, length);
    if (error != std::errc() || stop != end ||
        length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return length;
}

RequestHead scannedRequestHead(std::string_view received) {
    RequestHead head;
    // Skips blank lines before the request line; text of only CR and LF gives a head of size 0.
    size_t at = received.find_first_not_of("\r\n");
    if (at == std::string_view::npos) return head;
    bool requestLine = true;
    // The header fields that frame the body, continuation lines joined to their field.
    struct Field {
        bool length;
        std::string value;
    };
    std::vector<Field> fields;
    size_t current = std::string_view::npos;
    for (;;) {
        const size_t end = received.find('\n', at);
        // A line without its LF means the head is still arriving, so an empty head with size 0 is
        // returned.
        if (end == std::string_view::npos) return RequestHead{};
        std::string_view line = received.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (requestLine) {
            requestLine = false;
            const size_t space = line.find(' ');
            // Without a space the whole line becomes the method and the target stays empty.
            head.method = line.substr(0, space);
            if (space != std::string_view::npos) {
                const std::string_view rest = line.substr(space + 1);
                head.target = rest.substr(0, rest.find(' '));
            }
            continue;
        }
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // A continuation line is joined with one space only when it follows a framing field;
            // current is reset at every other header, so continuations of those are dropped.
            if (current < fields.size()) (fields[current].value += ' ') += trimmed(line);
            continue;
        }
        current = std::string_view::npos;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const bool length = sameName(name, "content-length");
        if (length || sameName(name, "transfer-encoding")) {
            current = fields.size();
            fields.push_back({length, std::string(line.substr(colon + 1))});
        }
    }
    // at is just past the LF of the blank line: "GET / HTTP/1.1\r\n\r\n" gives 18.
    head.size = at;
    std::optional<std::uint64_t> length;
    bool lengthSent = false;
    bool encodingSent = false;
    for (const Field& field : fields) {
        if (!field.length) {
            encodingSent = true;
            continue;
        }
        const auto value = contentLengthValue(field.value);
        // "5" twice stays unambiguous; 5 then 6 sets the flag, and so does a single refused value.
        if (!value || (lengthSent && length != value)) head.ambiguousLength = true;
        length = value;
        lengthSent = true;
    }
    // Any Content-Length beside a Transfer-Encoding is ambiguous, whatever the values.
    head.ambiguousLength = head.ambiguousLength || (lengthSent && encodingSent);
    return head;
}

std::string decodedTargetPath(std::string_view target) {
    if (!target.empty() && target.front() == '/') target.remove_prefix(1);
    std::string path;
    path.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        // Both hex digits must be present; "%4" at the end or "%zz" passes through as sent.
        if (target[i] == '%' && i + 2 < target.size()) {
            const int high = hexValue(target[i + 1]);
            const int low = hexValue(target[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2*16+15 = 47, a '/', so "a%2Fb" decodes to "a/b".
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += target[i];
    }
    return path;
}

std::string escapedForLog(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A tab becomes "\x09", and a backslash becomes "\x5c" so it cannot be read as the start
        // of an escape.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            escaped += c;
        } else {
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 15];
        }
    }
    return escaped;
}

std::string requestLogText(std::string_view method, std::string_view path, int status) {
    // The slash is added back, so the path "ovapp/signin" logs as "POST /ovapp/signin 200".
    return escapedForLog(method) + " /" + escapedForLog(path) + " " + std::to_string(status);
}

}  // namespace service
