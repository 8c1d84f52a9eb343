/*
 * Runs each request as a chain of attempts. A start overload that takes tries makes a session
 * task, and the task's callback hands the result to settleAttempt. settleAttempt asks
 * HSTNetworkResponseHandler to classify the result, then delivers it, gives up with -6, or
 * schedules the same start call with tries + 1 after computeDelayForResponse's back-off. Every
 * task callback and scheduled retry holds a shared_ptr to the client, so the client outlives its
 * callers while work is pending. The jitter comes from one erand48 state per process, seeded once
 * and shared under a mutex.
 */
#include "kits/host/network/HSTNetworkClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"

namespace {

// The process's 48-bit generator state, seeded once from the kernel's random source.
std::mutex& jitterMutex() {
    static std::mutex m;
    return m;
}

// erand48 advances these three 16-bit words in place on every call, which is why
// randomDoubleWithMin touches them only while holding jitterMutex().
unsigned short* jitterState() {
    static unsigned short state[3];
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        std::random_device device;
        // Each word keeps the low 16 bits of one random_device value, and call_once makes every
        // later caller see the seeded state.
        for (auto& s : state) s = static_cast<unsigned short>(device());
    });
    return state;
}

}  // namespace

std::shared_ptr<HSTNetworkClient> HSTNetworkClient::create(
    std::shared_ptr<platform::OperationQueue> queue,
    std::shared_ptr<const platform::TrustStore> pinnedCertificates) {
    return createWithSessionConfiguration(CRKURLSessionConfiguration::defaultSessionConfiguration(),
                                          std::move(queue), std::move(pinnedCertificates));
}

std::shared_ptr<HSTNetworkClient> HSTNetworkClient::createWithSessionConfiguration(
    const std::shared_ptr<CRKURLSessionConfiguration>& configuration,
    std::shared_ptr<platform::OperationQueue> queue,
    std::shared_ptr<const platform::TrustStore> pinnedCertificates) {
    std::shared_ptr<HSTNetworkClient> client(new HSTNetworkClient());
    if (pinnedCertificates) {
        client->certPinner_ = std::make_shared<HSTCertificatePinner>(std::move(pinnedCertificates));
    }
    // The pinner is set before the session is made, so the delegate is complete before the session
    // can ask pinnedRootsForSession for roots.
    client->session_ =
        CRKURLSession::sessionWithConfiguration(configuration, client, std::move(queue));
    if (!client->session_) return nullptr;
    return client;
}

HSTNetworkClient::~HSTNetworkClient() {
    // Tasks still in the session are allowed to finish rather than being cancelled.
    if (session_) session_->finishTasksAndInvalidate();
}

std::shared_ptr<const platform::TrustStore> HSTNetworkClient::pinnedRootsForSession(
    CRKURLSession&) {
    // Debug mode gets the default handling: full verification against the system's roots.
    if (HSTConsoleDebugEnabled() || !certPinner_) return nullptr;
    return certPinner_->certificates();
}

void HSTNetworkClient::startDataTaskWithRequest(const CRKURLRequest& request,
                                                DataCompletion completion) {
    // tries starts at 0, so with the default limit of 10 a request is sent at most 11 times (tries
    // 0 through 10) before the -6 error.
    startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(completion));
}

void HSTNetworkClient::startDataTaskWithRequest(const CRKURLRequest& request, unsigned retryLimit,
                                                DataCompletion completion) {
    startDataTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void HSTNetworkClient::startDataTaskWithRequest(const CRKURLRequest& request, unsigned retryLimit,
                                                unsigned tries, DataCompletion completion) {
    // self keeps the client alive until the task's callback has run, even if every caller has
    // dropped it.
    auto self = shared_from_this();
    auto task = session_->dataTaskWithRequest(
        request,
        [self, request, retryLimit, tries, completion](
            const std::optional<std::string>& data,
            const std::shared_ptr<const CRKURLResponse>& response, const HSTErrorRef& error) {
            // deliver and giveUp capture by reference because settleAttempt calls them before this
            // callback returns. retry captures by value because it runs later on a dispatch queue.
            self->settleAttempt(
                response, request, error, tries, retryLimit,
                [&](const HSTErrorRef& outcome) { completion(data, response, outcome); },
                [&](const HSTErrorRef& failure) { completion(std::nullopt, nullptr, failure); },
                [self, request, retryLimit, tries, completion] {
                    self->startDataTaskWithRequest(request, retryLimit, tries + 1, completion);
                });
        });
    // With no task no callback will ever come, so the completion runs here, on the caller's
    // thread.
    if (!task) {
        completion(std::nullopt, nullptr,
                   HSTNetworkResponseHandler::errorForCode(hst_network_error::kNoTask));
        return;
    }
    task->resume();
}

void HSTNetworkClient::startDownloadTaskWithRequest(const CRKURLRequest& request,
                                                    DownloadCompletion completion) {
    startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(completion));
}

void HSTNetworkClient::startDownloadTaskWithRequest(const CRKURLRequest& request,
                                                    unsigned retryLimit,
                                                    DownloadCompletion completion) {
    startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completion));
}

void HSTNetworkClient::startDownloadTaskWithRequest(const CRKURLRequest& request,
                                                    unsigned retryLimit, unsigned tries,
                                                    DownloadCompletion completion) {
    auto self = shared_from_this();
    auto task = session_->downloadTaskWithRequest(
        request,
        [self, request, retryLimit, tries, completion](
            const std::string& location, const std::shared_ptr<const CRKURLResponse>& response,
            const HSTErrorRef& error) {
            self->settleAttempt(
                response, request, error, tries, retryLimit,
                [&](const HSTErrorRef& outcome) { completion(location, response, outcome); },
                [&](const HSTErrorRef& failure) { completion(std::nullopt, nullptr, failure); },
                [self, request, retryLimit, tries, completion] {
                    self->startDownloadTaskWithRequest(request, retryLimit, tries + 1, completion);
                });
        });
    if (!task) {
        completion(std::nullopt, nullptr,
                   HSTNetworkResponseHandler::errorForCode(hst_network_error::kNoTask));
        return;
    }
    task->resume();
}

void HSTNetworkClient::settleAttempt(const std::shared_ptr<const CRKURLResponse>& response,
                                     const CRKURLRequest& request, const HSTErrorRef& error,
                                     unsigned tries, unsigned retryLimit,
                                     const std::function<void(const HSTErrorRef&)>& deliver,
                                     const std::function<void(const HSTErrorRef&)>& giveUp,
                                     std::function<void()> retry) {
    // handleCompletedResponse calls its block synchronously, which keeps the by-reference deliver
    // and giveUp, and the captures they use, valid.
    HSTNetworkResponseHandler::handleCompletedResponse(
        response.get(), request, error, [&](bool again, const HSTErrorRef& outcome) {
            if (!again) {
                deliver(outcome);
            } else if (tries >= retryLimit) {
                giveUp(
                    HSTNetworkResponseHandler::errorForCode(hst_network_error::kRetriesExhausted));
            } else {
                // The delay's exponent is tries, with 0 raised to 1, so the first two retries
                // (tries 0 and 1) both wait about base^1.
                runAfterRetryValueFromResponse(response.get(), tries, std::move(retry));
            }
        });
}

void HSTNetworkClient::runAfterRetryValueFromResponse(const CRKURLResponse* response,
                                                      unsigned attempts,
                                                      std::function<void()> block) {
    runAfterRetryValueFromResponse(response, attempts, platform::DispatchQueue::global(),
                                   std::move(block));
}

void HSTNetworkClient::runAfterRetryValueFromResponse(
    const CRKURLResponse* response, unsigned attempts,
    const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> block) {
    double delay = computeDelayForResponse(response, attempts);
    auto self = shared_from_this();  // a scheduled retry holds the client
    // On the kits' clock, like every other delay (tests move it by hand).
    auto ms = std::chrono::milliseconds(static_cast<long long>(delay * 1000.0));
    queue->after(ms, [self, block = std::move(block)] { block(); });
}

double HSTNetworkClient::computeDelayForResponse(const CRKURLResponse* response,
                                                 unsigned retryCount) {
    // A missing Retry-After gives 2, and any value below 2 (including the 0 that an HTTP date
    // reads as) is raised to 2.
    double base = std::max(2.0, HSTNetworkResponseHandler::retryValueForResponse(response));
    // With no Retry-After and retryCount 3 the delay is 2^3 = 8 s times jitter, 7.2 to 8.8 s. With
    // Retry-After 30 and retryCount 2 it is 900 s before jitter.
    double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
    double delay = std::pow(base, exponent) * generateRandomJitter();
    // A large Retry-After raised to a power can overflow to infinity. That, and anything over a
    // day, becomes exactly 86400 s.
    if (!std::isfinite(delay) || delay > kMaximumRetryDelaySeconds) {
        delay = kMaximumRetryDelaySeconds;
    }
    return delay;
}

double HSTNetworkClient::generateRandomJitter() {
    // The result is a multiplier of roughly 0.9 up to 1.1, so the delay varies by up to about 10
    // percent either way.
    return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double HSTNetworkClient::randomDoubleWithMin(double min, double max) {
    std::lock_guard<std::mutex> lock(jitterMutex());
    // erand48 returns a value in [0, 1), so the result lies in [min, max).
    double r = erand48(jitterState());
    return min + r * (max - min);
}

void HSTNetworkClient::invalidateAndCancel() {
    // Cancels the session's tasks in flight and invalidates it, whereas the destructor lets them
    // finish.
    if (session_) session_->invalidateAndCancel();
}
