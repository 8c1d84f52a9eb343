/*
 * Classifies a finished exchange in two steps. A transport error decides alone, and only a URL
 * time-out is retried. Otherwise the HTTP status maps to a response type, and a success must also
 * pass a content-type check against the request's Accept and Accept-Charset. Failures become
 * HSTNetworkError errors whose userInfo carries the status as text, which statusOfError parses
 * back. The string helpers lower, trim, split and parseMediaType serve only this header matching.
 */
#include "kits/host/network/HSTNetworkResponseHandler.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/os/URLError.h"

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    // Only spaces and tabs are trimmed, and a blank string gives an empty one.
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty string gives one empty piece, so
// callers may use front() without a check.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}

struct MediaType {
    std::string type;  // lower case
    std::optional<std::string> charset;
};

MediaType parseMediaType(const std::string& text) {
    std::vector<std::string> pieces = split(text, ';');
    // The piece before the first ';' is the media type, lowered. For example, Text/HTML;
    // charset="UTF-8" gives "text/html" with charset "utf-8".
    MediaType out{lower(trim(pieces.front())), std::nullopt};
    for (size_t i = 1; i < pieces.size(); ++i) {
        size_t eq = pieces[i].find('=');
        // Parameters without '=' and all parameters other than charset are ignored. If charset
        // appears twice, the last one wins.
        if (eq == std::string::npos) continue;
        if (lower(trim(pieces[i].substr(0, eq))) != "charset") continue;
        std::string value = trim(pieces[i].substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        out.charset = lower(value);
    }
    return out;
}

}  // namespace

std::optional<std::string> HSTNetworkResponseHandler::headerForResponse(
    const CRKURLResponse* response, const std::string& key) {
    if (response == nullptr) return std::nullopt;
    return response->valueForHTTPHeaderField(key);
}

double HSTNetworkResponseHandler::retryValueForResponse(const CRKURLResponse* response) {
    auto header = headerForResponse(response, "Retry-After");
    // No header, or no response, gives a base of 2 seconds.
    if (!header) return 2.0;
    const char* text = header->c_str();
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // Only plain decimal numbers count; anything else (an HTTP date, "inf") reads as 0.
    if (!(std::isdigit(static_cast<unsigned char>(*text)) || *text == '-' || *text == '+' ||
          *text == '.')) {
        return 0.0;
    }
    // strtod stops at the first character it cannot use, so "120 s" reads as 120. "1e999"
    // overflows to infinity and is caught on the next line.
    double value = std::strtod(text, nullptr);
    if (!std::isfinite(value)) return 0.0;
    // A negative value falls back to the same 2 as a missing header.
    if (value < 0) return 2.0;
    return value;
}

std::optional<std::string> HSTNetworkResponseHandler::requestIdForResponse(
    const CRKURLResponse* response) {
    return headerForResponse(response, "X-Request-Id");
}

bool HSTNetworkResponseHandler::contentTypeForResponseMatchesRequest(const CRKURLResponse* response,
                                                                     const CRKURLRequest& request) {
    auto accept = request.valueForHTTPHeaderField("Accept");
    // A request that states no Accept accepts any reply.
    if (!accept) return true;
    auto contentType = headerForResponse(response, "Content-Type");
    // With an Accept but no Content-Type, the reply cannot be matched and counts as a mismatch.
    if (!contentType) return false;
    MediaType received = parseMediaType(*contentType);
    bool typeMatches = false;
    for (const std::string& entry : split(*accept, ',')) {
        std::string wanted = parseMediaType(entry).type;
        if (wanted == received.type || wanted == "*/*") typeMatches = true;
    }
    if (!typeMatches) return false;
    auto acceptCharset = request.valueForHTTPHeaderField("Accept-Charset");
    // The charset is compared only when both sides give one, and then against the whole
    // Accept-Charset value: "utf-8" matches a reply with charset=UTF-8.
    if (acceptCharset && received.charset) return lower(trim(*acceptCharset)) == *received.charset;
    return true;
}

HSTErrorRef HSTNetworkResponseHandler::errorForCode(long code,
                                                    std::map<std::string, std::string> userInfo) {
    auto error = std::make_shared<HSTError>();
    error->domain = kHSTNetworkErrorDomain;
    error->code = code;
    error->userInfo = std::move(userInfo);
    return error;
}

HSTErrorRef HSTNetworkResponseHandler::errorForResponse(const CRKURLResponse* response,
                                                        HSTNetworkResponseType type, long status) {
    // Retry and RetryThrottled fall through the switch and keep this -1 code.
    long code = hst_network_error::kRetryable;
    switch (type) {
        case HSTNetworkResponseType::Success:
            return nullptr;
        case HSTNetworkResponseType::ClientError:
            code = hst_network_error::kClientError;
            break;
        case HSTNetworkResponseType::Failure:
            code = hst_network_error::kFailure;
            break;
        default:
            break;
    }
    // type is the enum's number as text, for example "3" for a 503 reply.
    std::map<std::string, std::string> info = {
        {"type", std::to_string(static_cast<int>(type))},
        {"status_code", std::to_string(status)},
        {"request_id", requestIdForResponse(response).value_or("")},
        {"content_type", headerForResponse(response, "Content-Type").value_or("")},
    };
    return errorForCode(code, std::move(info));
}

std::optional<long> HSTNetworkResponseHandler::statusOfError(const HSTErrorRef& error) {
    if (!error || error->domain != kHSTNetworkErrorDomain) return std::nullopt;
    auto found = error->userInfo.find("status_code");
    if (found == error->userInfo.end()) return std::nullopt;
    const std::string& text = found->second;
    long status = 0;
    // The whole text must be a decimal number: "404" gives 404, while "" or "40x" give nothing.
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return status;
}

bool HSTNetworkResponseHandler::isRefusedForGood(const HSTErrorRef& error) {
    const std::optional<long> status = statusOfError(error);
    return status && *status >= 400 && *status < 500 && *status != 408 && *status != 420 &&
           *status != 429;
}

HSTNetworkResponseType HSTNetworkResponseHandler::responseTypeForStatus(long status) {
    switch (status) {
        case 200:
        case 201:
        case 202:
        case 204:
        case 304:
            return HSTNetworkResponseType::Success;
        case 400:
        case 401:
        case 403:
        case 404:
        case 406:
        case 410:
        case 411:
        case 413:
        case 419:
        case 422:
        case 431:
            return HSTNetworkResponseType::ClientError;
        case 408:
            return HSTNetworkResponseType::Retry;
        case 420:
        case 429:
            return HSTNetworkResponseType::RetryThrottled;
        default:
            break;
    }
    // Statuses not listed above land here: 503 becomes Retry, while 302, 0 and 600 become Failure.
    if (status >= 500 && status <= 599) return HSTNetworkResponseType::Retry;
    return HSTNetworkResponseType::Failure;
}

void HSTNetworkResponseHandler::clientResponseType(
    const CRKURLResponse* response,
    const std::function<void(HSTNetworkResponseType, long)>& handler) {
    // A null or non-HTTP response is given status 0, which classifies as Failure.
    long status = (response != nullptr && response->isHTTP) ? response->statusCode : 0;
    handler(responseTypeForStatus(status), status);
}

void HSTNetworkResponseHandler::handleCompletedResponse(
    const CRKURLResponse* response, const CRKURLRequest& originalRequest, const HSTErrorRef& error,
    const std::function<void(bool, const HSTErrorRef&)>& block) {
    if (error) {
        // Any transport error other than the URL-domain time-out is passed on unretried, keeping
        // its own domain and code.
        bool retry = error->domain == platform::kURLErrorDomain &&
                     error->code == platform::url_error::kTimedOut;
        block(retry, error);
        return;
    }
    clientResponseType(response, [&](HSTNetworkResponseType type, long status) {
        switch (type) {
            case HSTNetworkResponseType::Success:
                // A success status whose body type the request did not accept is reported as a
                // Failure error carrying the real status, for example type "1" with status_code
                // "200".
                if (!contentTypeForResponseMatchesRequest(response, originalRequest)) {
                    block(false,
                          errorForResponse(response, HSTNetworkResponseType::Failure, status));
                } else {
                    block(false, nullptr);
                }
                return;
            case HSTNetworkResponseType::Failure:
            case HSTNetworkResponseType::ClientError:
                block(false, errorForResponse(response, type, status));
                return;
            case HSTNetworkResponseType::Retry:
            case HSTNetworkResponseType::RetryThrottled:
                block(true, errorForResponse(response, type, status));
                return;
        }
    });
}
