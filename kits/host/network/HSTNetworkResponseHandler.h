#pragma once
// Classifies a finished exchange with a kit service (success, failure, or worth retrying) and
// turns failures into errors of the domain "HSTNetworkError".
//
// Response types: 0 success (200, 201, 202, 204, 304); 1 failure (everything else, and a
// response without a status); 2 client error (400, 401, 403, 404, 406, 410, 411, 413, 419, 422,
// 431); 3 retry (408, 500..599); 4 retry, throttled (420, 429).
//
// Header look-ups ignore case, and a content type matches the request's "Accept" by media type
// with its parameters parsed ("application/json;charset=utf-8" matches "application/json").
//
// Errors made from a response carry "type" and "status_code" (decimal text), "request_id" and
// "content_type" (empty when the response has none).
//
// Thread: any; stateless.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/CRKURLResponse.h"

inline constexpr const char* kHSTNetworkErrorDomain = "HSTNetworkError";

enum class HSTNetworkResponseType : int {
    Success = 0,
    Failure = 1,
    ClientError = 2,
    Retry = 3,
    RetryThrottled = 4,
};

namespace hst_network_error {
inline constexpr long kRetryable = -1;
inline constexpr long kNoTask = -3;
inline constexpr long kFailure = -4;
inline constexpr long kClientError = -5;
inline constexpr long kRetriesExhausted = -6;
}  // namespace hst_network_error

class HSTNetworkResponseHandler {
public:
    HSTNetworkResponseHandler() = delete;

    static std::optional<std::string> headerForResponse(const CRKURLResponse* response,
                                                        const std::string& key);
    static double retryValueForResponse(const CRKURLResponse* response);
    static std::optional<std::string> requestIdForResponse(const CRKURLResponse* response);
    static bool contentTypeForResponseMatchesRequest(const CRKURLResponse* response,
                                                     const CRKURLRequest& request);
    static HSTErrorRef errorForCode(long code, std::map<std::string, std::string> userInfo = {});
    static HSTErrorRef errorForResponse(const CRKURLResponse* response, HSTNetworkResponseType type,
                                        long status);
    static HSTNetworkResponseType responseTypeForStatus(long status);
    static void clientResponseType(
        const CRKURLResponse* response,
        const std::function<void(HSTNetworkResponseType, long)>& handler);
    // Whether an error is a reply that can never succeed: a 4xx other than 408, 420 and 429,
    // whose request would get the same answer however often it is sent again. Its status, when
    // the error was made from a reply, is statusOfError's.
    static bool isRefusedForGood(const HSTErrorRef& error);
    static std::optional<long> statusOfError(const HSTErrorRef& error);
    // Calls block once, synchronously, with whether to retry and the error to report.
    static void handleCompletedResponse(
        const CRKURLResponse* response, const CRKURLRequest& originalRequest,
        const HSTErrorRef& error, const std::function<void(bool retry, const HSTErrorRef&)>& block);
};
