#pragma once
// Decides, for each finished event upload, whether it is tried again: classifies the outcome with
// the shared response handler, keeps one back-off timer per upload identifier (the package's
// unique name) and, after the timer's delay, calls back with the retry flag set. It also answers
// which roots the uploads' TLS handshakes are checked against (the kit host's pinned roots; the
// system's roots in debug mode).
//
// Besides what the shared response handler retries (a time-out, 408, 420, 429, 5xx), errors that
// mean the network is not there (the host cannot be found or reached, the connection was refused
// or lost, or the task was cancelled) are retried like a time-out: a package is never thrown
// away because the machine was offline.
//
// An identifier gets at most maxRetries + 1 delayed retries; the next retryable failure ends with
// -6, an empty identifier with -7 (domain "HSTNetworkError", user information
// "INSNetworkRetryHandlerIdentifier" and, when the request has a URL,
// "NSErrorFailingURLKey").
//
// Thread: handleCompletedRequest from one thread at a time (the controller's event queue); the
// timer map is guarded anyway. A retry's completion runs on the delay queue (the main queue
// unless set), the other answers on the calling thread before the call returns.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kits/analytics/upload/INSBackoffTimer.h"
#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/CRKURLResponse.h"
#include "kits/host/network/CRKURLSession.h"
#include "kits/host/network/HSTCertificatePinner.h"
#include "platform/runtime/DispatchQueue.h"

inline constexpr const char* kINSNetworkRetryHandlerIdentifierKey =
    "INSNetworkRetryHandlerIdentifier";
inline constexpr const char* kINSFailingURLErrorKey = "NSErrorFailingURLKey";

namespace ins_retry_error {
inline constexpr long kRetriesExhausted = -6;
inline constexpr long kNoTimer = -7;
}  // namespace ins_retry_error

class INSNetworkRetryHandler {
public:
    using CompletionHandler = std::function<void(bool retry, const HSTErrorRef& error)>;
    static constexpr unsigned kDefaultMaxRetries = 10;

    // Pins to the kit host's roots (HSTRootCertificates()).
    INSNetworkRetryHandler();
    explicit INSNetworkRetryHandler(std::shared_ptr<const platform::TrustStore> pinnedRoots);

    // The roots a session's handshakes are checked against: null (the system's roots, fully
    // verified) in debug mode, else the pinned roots.
    std::shared_ptr<const platform::TrustStore> pinnedRootsForSession(CRKURLSession& session) const;
    // The same decision for a challenge: default handling in debug mode, else the pinner's.
    void handleChallenge(const HSTAuthenticationChallenge& challenge,
                         const HSTCertificatePinner::ChallengeCompletion& completion) const;

    // The "Retry-After" value, 2 when absent.
    static double retryValueForResponse(const CRKURLResponse* response);
    // Whether a transport error only says the network is not there now.
    static bool isNoNetworkError(const HSTErrorRef& error);

    void handleCompletedRequest(const CRKURLRequest& request, const CRKURLResponse* response,
                                const std::string& identifier, const HSTErrorRef& error,
                                CompletionHandler completionHandler);
    void handleCompletedRequest(const CRKURLRequest& request, const CRKURLResponse* response,
                                const std::string& identifier, unsigned maxRetries,
                                const HSTErrorRef& error, CompletionHandler completionHandler);

    // The identifier's timer, made with initialRetryValue when missing; null for an empty one.
    std::shared_ptr<INSBackoffTimer> timerForIdentifier(const std::string& identifier,
                                                        double initialRetryValue);
    static HSTErrorRef errorWithCode(long code, const std::string& identifier,
                                     const CRKURLRequest& request, const HSTErrorRef& handlerError);

    const std::shared_ptr<HSTCertificatePinner>& certPinner() const { return certPinner_; }
    // Where a retry's completion runs after its delay (the main queue by default).
    void setDelayQueue(std::shared_ptr<platform::DispatchQueue> queue);

private:
    std::shared_ptr<HSTCertificatePinner> certPinner_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<INSBackoffTimer>> retryTimerMap_;  // guarded by mutex_
    std::shared_ptr<platform::DispatchQueue> delayQueue_;                    // guarded by mutex_
};
