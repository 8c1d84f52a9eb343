/*
 * Routes kit-service requests by method and path, answering each with an HTTP status and a JSON
 * body. handle rejects requests without an API key, splits the target into decoded path segments
 * and a raw query, and sends each shape to settings, onboarding create or update, reports or
 * events; unknown paths get 404 and a wrong method 405. Onboarding create records the bundle and
 * instance identifiers in created_, and settings later reads that set and baseUrl_ under mutex_ to
 * answer "activated" or "new". Multipart bodies are checked by scanning the text for delimiters
 * and CRLF pairs.
 */
#include "KitServiceApi.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kitservice {

namespace {

// Lengths are compared first so std::equal never reads past b; each byte goes through unsigned
// char before tolower, because tolower on a negative char value is undefined.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// -1 for any other character lets percentDecoded copy a malformed escape through unchanged.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist, so a '%' among the last two characters is copied literally, as
        // is one followed by non-hex: "a%2Fb" becomes "a/b", "%zz" stays "%zz". '+' is not turned
        // into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // For "%2F": 2 * 16 + 15 = 47, which is '/'.
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's ++i then moves past the escape.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The value of one query parameter, decoded; empty when absent.
std::string queryValue(const std::string& query, const std::string& name) {
    // Pairs are split on '&'; the loop runs while start <= size so a trailing empty pair is still
    // visited, and an empty query is one empty pair that matches nothing. The key before the first
    // '=' must equal name exactly ("instanceX=1" is not "instance"), pairs without '=' are
    // skipped, the first match wins, and only the value is decoded.
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.compare(0, equals, name) == 0 &&
            equals == name.size()) {
            return percentDecoded(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return {};
}

// Text put into a JSON string literal.
std::string jsonEscaped(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

KitResponse error(int status, const std::string& message) {
    return {status, "{\"error\":\"" + jsonEscaped(message) + "\"}"};
}

}  // namespace

// Linear scan in sending order, so the first of repeated headers wins.
std::string KitRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

std::vector<std::string> pathSegments(const std::string& target) {
    // Without '?', find gives npos and the whole target is the path.
    const std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> segments;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Empty pieces from leading, doubled or trailing slashes are skipped: "/spi//v2/" gives
        // {"spi", "v2"}. Decoding happens after splitting, so "%2F" puts a '/' inside one segment
        // instead of splitting it.
        if (end > start) segments.push_back(percentDecoded(path.substr(start, end - start)));
        start = end + 1;
    }
    return segments;
}

std::string formField(const std::string& body, const std::string& name) {
    // The value is the text between the first blank line after the marker and the next "\r\n--"; a
    // missing marker or incomplete layout gives empty, the same as an empty field.
    const std::string marker = "name=\"" + name + "\"";
    size_t at = body.find(marker);
    // The marker must end the name: "app[identifier]" is not "app[identifier_x]".
    while (at != std::string::npos && body.compare(at + marker.size(), 2, "\r\n") != 0 &&
           body.compare(at + marker.size(), 1, ";") != 0) {
        // Searching on from at + 1 finds later occurrences, so a longer name sharing this prefix
        // is passed over.
        at = body.find(marker, at + 1);
    }
    if (at == std::string::npos) return {};
    const size_t valueStart = body.find("\r\n\r\n", at);
    if (valueStart == std::string::npos) return {};
    const size_t valueEnd = body.find("\r\n--", valueStart + 4);
    if (valueEnd == std::string::npos) return {};
    return body.substr(valueStart + 4, valueEnd - valueStart - 4);
}

// Text before the first delimiter is ignored. Trace "--b\r\nH\r\n\r\nx\r\n--b--": after "--b"
// comes CRLF, the headers end at the blank line, the next "\r\n--b" follows "x", parts becomes 1,
// at moves onto that delimiter, and the "--" after it returns 1. A part may have no header lines,
// since the blank-line search starts at the CRLF itself.
int multipartPartCount(const std::string& body, const std::string& boundary) {
    if (boundary.empty()) return -1;
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    if (at == std::string::npos) return -1;
    int parts = 0;
    for (;;) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) return parts;
        if (body.compare(at, 2, "\r\n") != 0) return -1;
        const size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos) return -1;
        const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos) return -1;
        ++parts;
        // The + 2 skips the CRLF so at lands on the delimiter itself for the next round.
        at = next + 2;
    }
}

void KitServiceApi::setBaseUrl(std::string baseUrl) {
    // settings copies baseUrl_ under the same mutex, so a request running on another thread never
    // reads it mid-assignment.
    std::lock_guard<std::mutex> lock(mutex_);
    baseUrl_ = std::move(baseUrl);
}

KitResponse KitServiceApi::handle(const KitRequest& request) {
    // The key is checked before routing, so even an unknown path answers 401 without it; its value
    // is never compared.
    if (request.header("X-CrashKit-API-Key").empty()) {
        return error(401, "an API key is required (X-CrashKit-API-Key)");
    }
    const std::vector<std::string> s = pathSegments(request.target);
    const auto query = request.target.find('?') == std::string::npos
                           ? std::string()
                           : request.target.substr(request.target.find('?') + 1);
    // Shared shape spi/<version>/platforms/<platform>/apps; the platform (s[3]) is never checked,
    // and s[5] is the bundle identifier.
    const bool apps = s.size() >= 5 && s[0] == "spi" && s[2] == "platforms" && s[4] == "apps";
    if (apps && s[1] == "v2" && s.size() == 7 && s[6] == "settings") {
        if (request.method != "GET") return error(405, "settings are fetched with GET");
        return settings(s[5], query);
    }
    if (apps && s[1] == "v1" && s.size() == 5) {
        if (request.method != "POST") return error(405, "apps are created with POST");
        const std::string bundle = formField(request.body, "app[identifier]");
        if (bundle.empty()) return error(400, "the form has no app[identifier]");
        std::lock_guard<std::mutex> lock(mutex_);
        // The instance identifier may be empty and is still recorded; creating the same pair twice
        // leaves one entry.
        created_.insert({bundle, formField(request.body, "app[instance_identifier]")});
        return {201, R"({"status":"activated"})"};
    }
    if (apps && s[1] == "v1" && s.size() == 6) {
        if (request.method != "PUT") return error(405, "apps are updated with PUT");
        // An update leaves created_ as it is, so updating a build never created keeps it "new".
        return {200, R"({"status":"activated"})"};
    }
    if (s.size() == 7 && s[0] == "sdk-api" && s[1] == "v1" && s[2] == "platforms" &&
        s[4] == "apps" && s[6] == "reports") {
        if (request.method != "POST") return error(405, "reports are sent with POST");
        return reports(request);
    }
    if (s.size() == 3 && s[0] == "spi" && s[1] == "v2" && s[2] == "events") {
        if (request.method != "POST") return error(405, "events are sent with POST");
        return events(request);
    }
    return error(404, "no such kit service endpoint");
}

KitResponse KitServiceApi::events(const KitRequest& request) {
    const std::string contentType = request.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    // The prefix must match exactly, case and single space included; everything after it is taken
    // as the boundary, so a quoted boundary or a further parameter would become part of it.
    if (contentType.compare(0, prefix.size(), prefix) != 0) {
        return error(400, "an events package is a multipart/form-data body with a boundary");
    }
    const int parts = multipartPartCount(request.body, contentType.substr(prefix.size()));
    if (parts < 0) return error(400, "the events package is not a multipart body");
    if (parts == 0) return error(400, "the events package holds no part");
    return {202, "{}"};
}

KitResponse KitServiceApi::reports(const KitRequest& request) {
    const std::string contentType = request.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    if (contentType.compare(0, prefix.size(), prefix) != 0) {
        return error(400, "a report package is a multipart/form-data body with a boundary");
    }
    const std::string boundary = contentType.substr(prefix.size());
    // Zero parts passes this check; the missing report_id below then answers 400.
    if (multipartPartCount(request.body, boundary) < 0) {
        return error(400, "the report package is not a multipart body");
    }
    // The report's identifier, so the log and the answer say which report arrived.
    const std::string reportId = formField(request.body, "report_id");
    if (reportId.empty()) return error(400, "the report package has no report_id");
    return {200, "{\"report_id\":\"" + jsonEscaped(reportId) + "\"}"};
}

KitResponse KitServiceApi::settings(const std::string& bundleIdentifier, const std::string& query) {
    bool known = false;
    std::string baseUrl;
    {
        // Both values are read under one lock; the JSON is built after it is released.
        std::lock_guard<std::mutex> lock(mutex_);
        // An absent "instance" parameter gives empty, which matches a creation whose form had no
        // instance identifier.
        known = created_.count({bundleIdentifier, queryValue(query, "instance")}) > 0;
        baseUrl = baseUrl_;
    }
    // The crash kit's and the analytics kit's defaults, written out so the log and the saved
    // settings file show what the kits were told.
    std::string body = "{\"app\":{\"status\":\"";
    body += known ? "activated" : "new";
    body +=
        "\",\"update_required\":false},"
        "\"features\":{\"collect_reports\":true,\"collect_logged_exceptions\":true,"
        "\"prompt_enabled\":false,\"collect_analytics\":true},"
        "\"session\":{\"log_buffer_size\":65536,\"max_custom_exception_events\":16,"
        "\"max_custom_key_value_pairs\":16},"
        "\"analytics\":{\"url\":\"";
    body += jsonEscaped(baseUrl) + "/spi/v2/events\"}}";
    return {200, body};
}

}  // namespace kitservice
