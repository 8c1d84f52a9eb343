/*
 * Decides, after each upload request, whether the request is tried again and when.
 * handleCompletedRequest takes the response handler's verdict, widens it to retry offline-type URL
 * errors, then gets or creates one INSBackoffTimer per package identifier and calls the completion
 * with retry = true after that timer's next delay. It calls the completion with false instead when
 * there is no identifier or the retries are used up. The timer map and the delay queue share one
 * mutex. Pinned roots and the certificate pinner govern TLS trust, except in console debug mode.
 */
#include "kits/analytics/upload/INSNetworkRetryHandler.h"

#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "kits/host/network/HSTRootCertificates.h"
#include "platform/os/URLError.h"

INSNetworkRetryHandler::INSNetworkRetryHandler() : INSNetworkRetryHandler(HSTRootCertificates()) {}

INSNetworkRetryHandler::INSNetworkRetryHandler(
    std::shared_ptr<const platform::TrustStore> pinnedRoots)
    : certPinner_(std::make_shared<HSTCertificatePinner>(std::move(pinnedRoots))) {}

std::shared_ptr<const platform::TrustStore> INSNetworkRetryHandler::pinnedRootsForSession(
    CRKURLSession&) const {
    // Debug mode gets the default handling: the system's roots, still fully verified.
    if (HSTConsoleDebugEnabled() || !certPinner_) return nullptr;
    return certPinner_->certificates();
}

void INSNetworkRetryHandler::handleChallenge(
    const HSTAuthenticationChallenge& challenge,
    const HSTCertificatePinner::ChallengeCompletion& completion) const {
    // Same condition as pinnedRootsForSession, so both paths agree on when pinning is skipped.
    if (HSTConsoleDebugEnabled() || !certPinner_) {
        completion(HSTChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    certPinner_->handleChallenge(challenge, completion);
}

// This value becomes a timer's base only when the timer is first made, so a later Retry-After for
// the same identifier does not change the delays.
double INSNetworkRetryHandler::retryValueForResponse(const CRKURLResponse* response) {
    return HSTNetworkResponseHandler::retryValueForResponse(response);
}

bool INSNetworkRetryHandler::isNoNetworkError(const HSTErrorRef& error) {
    // A null error or an error in any other domain never counts as offline.
    if (!error || error->domain != platform::kURLErrorDomain) return false;
    switch (error->code) {
        case platform::url_error::kCannotFindHost:         // the name did not resolve
        case platform::url_error::kCannotConnectToHost:    // refused, or no route to the host
        case platform::url_error::kNetworkConnectionLost:  // the link went away mid-transfer
        case -1009:                                        // not connected to the internet
        case platform::url_error::kCancelled:              // stopped by us, not refused by them
            return true;
        default:
            return false;
    }
}

void INSNetworkRetryHandler::handleCompletedRequest(const CRKURLRequest& request,
                                                    const CRKURLResponse* response,
                                                    const std::string& identifier,
                                                    const HSTErrorRef& error,
                                                    CompletionHandler completionHandler) {
    handleCompletedRequest(request, response, identifier, kDefaultMaxRetries, error,
                           std::move(completionHandler));
}

void INSNetworkRetryHandler::handleCompletedRequest(const CRKURLRequest& request,
                                                    const CRKURLResponse* response,
                                                    const std::string& identifier,
                                                    unsigned maxRetries, const HSTErrorRef& error,
                                                    CompletionHandler completionHandler) {
    bool retry = false;
    HSTErrorRef handlerError;
    // The verdict is copied into locals because the decisions below read it right after this call.
    HSTNetworkResponseHandler::handleCompletedResponse(response, request, error,
                                                       [&](bool shouldRetry, const HSTErrorRef& e) {
                                                           retry = shouldRetry;
                                                           handlerError = e;
                                                       });
    // An upload that failed because the machine is offline would otherwise be a final failure
    // and its package deleted: events would be lost for a network outage.
    if (!retry && isNoNetworkError(error)) retry = true;
    if (!retry) {
        completionHandler(false, handlerError);
        return;
    }
    // Keyed by identifier, so every failure of one package shares one retry count.
    auto timer = timerForIdentifier(identifier, retryValueForResponse(response));
    // An empty identifier gets no timer, so such a request never retries and ends with kNoTimer.
    if (!timer) {
        completionHandler(false,
                          errorWithCode(ins_retry_error::kNoTimer, identifier, request, nullptr));
        return;
    }
    // The count is checked before it is raised. With maxRetries 3, failures see counts 0, 1, 2, 3
    // and schedule delays 1 to 4; the fifth failure sees 4 > 3 and gives up, after four retries.
    if (timer->retryCount() > maxRetries) {
        // The give-up is its own error, so the controller can tell it from a plain failure; the
        // last failure goes with it.
        auto exhausted = std::make_shared<HSTError>(
            *errorWithCode(ins_retry_error::kRetriesExhausted, identifier, request, nullptr));
        if (handlerError) exhausted->underlyingErrors.push_back(handlerError);
        completionHandler(false, exhausted);
        return;
    }
    // The pointer is copied under the lock and used after its release, so scheduling never holds
    // the mutex.
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = delayQueue_;
    }
    // The handler is moved into the block. On every path the completion is called exactly once,
    // here later on the queue.
    timer->executeBlockAfterNextInterval([completionHandler = std::move(completionHandler),
                                          handlerError] { completionHandler(true, handlerError); },
                                         queue ? queue : platform::DispatchQueue::main());
}

std::shared_ptr<INSBackoffTimer> INSNetworkRetryHandler::timerForIdentifier(
    const std::string& identifier, double initialRetryValue) {
    if (identifier.empty()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts an empty pointer for a new identifier, which is filled under the same
    // lock, so two threads cannot make two timers for one package.
    auto& timer = retryTimerMap_[identifier];
    if (!timer) timer = std::make_shared<INSBackoffTimer>(initialRetryValue);
    return timer;
}

HSTErrorRef INSNetworkRetryHandler::errorWithCode(long code, const std::string& identifier,
                                                  const CRKURLRequest& request,
                                                  const HSTErrorRef& handlerError) {
    // Both calls here pass null, so a new error is always built; the empty identifier is shown as
    // "(null)", and the URL is added only when the request has one.
    if (handlerError) return handlerError;
    std::map<std::string, std::string> info = {
        {kINSNetworkRetryHandlerIdentifierKey, identifier.empty() ? "(null)" : identifier}};
    if (!request.url.empty()) info[kINSFailingURLErrorKey] = request.url;
    return HSTNetworkResponseHandler::errorForCode(code, std::move(info));
}

// Only retries scheduled after this call use the new queue; those already scheduled keep theirs.
void INSNetworkRetryHandler::setDelayQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayQueue_ = std::move(queue);
}
