#pragma once
// Runs the kits' HTTP exchanges with a retry limit and a growing, jittered delay between tries,
// over a URL session whose TLS handshakes are checked against the pinned roots (unless the kit
// host runs in debug mode: then fully against the system's roots, never unchecked).
//
// Every call reaches its block exactly once: success (data, response, null), a classified
// failure with the response, a transport failure with the transport error, -3 at once when no
// task could be made, or -6 when the retries ran out.
//
// The client stays alive while its session holds it (until invalidateAndCancel()) and while a
// retry is scheduled. Delays are clamped (at most a day) before they are turned into time on the
// kits' clock (platform::Clock, through DispatchQueue::after), and the jitter generator is seeded
// once per process.
//
// Thread: any. Blocks run on the task's queue; a -3 error on the calling thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kits/host/network/CRKURLSession.h"
#include "kits/host/network/HSTCertificatePinner.h"
#include "platform/runtime/DispatchQueue.h"

class HSTNetworkClient final : public CRKURLSessionDelegate,
                               public std::enable_shared_from_this<HSTNetworkClient> {
public:
    using DataCompletion = CRKURLSessionDataTask::CompletionHandler;
    using DownloadCompletion = std::function<void(
        const std::optional<std::string>& location,
        const std::shared_ptr<const CRKURLResponse>& response, const HSTErrorRef& error)>;

    static constexpr unsigned kDefaultRetryLimit = 10;
    static constexpr double kMaximumRetryDelaySeconds = 86400.0;

    // Null when no session could be made. pinnedCertificates null: no pinning (system roots).
    static std::shared_ptr<HSTNetworkClient> create(
        std::shared_ptr<platform::OperationQueue> queue = nullptr,
        std::shared_ptr<const platform::TrustStore> pinnedCertificates = nullptr);
    static std::shared_ptr<HSTNetworkClient> createWithSessionConfiguration(
        const std::shared_ptr<CRKURLSessionConfiguration>& configuration,
        std::shared_ptr<platform::OperationQueue> queue,
        std::shared_ptr<const platform::TrustStore> pinnedCertificates);
    ~HSTNetworkClient() override;

    void startDataTaskWithRequest(const CRKURLRequest& request, DataCompletion completion);
    void startDataTaskWithRequest(const CRKURLRequest& request, unsigned retryLimit,
                                  DataCompletion completion);
    void startDataTaskWithRequest(const CRKURLRequest& request, unsigned retryLimit, unsigned tries,
                                  DataCompletion completion);
    void startDownloadTaskWithRequest(const CRKURLRequest& request, DownloadCompletion completion);
    void startDownloadTaskWithRequest(const CRKURLRequest& request, unsigned retryLimit,
                                      DownloadCompletion completion);
    void startDownloadTaskWithRequest(const CRKURLRequest& request, unsigned retryLimit,
                                      unsigned tries, DownloadCompletion completion);

    void runAfterRetryValueFromResponse(const CRKURLResponse* response, unsigned attempts,
                                        std::function<void()> block);
    void runAfterRetryValueFromResponse(const CRKURLResponse* response, unsigned attempts,
                                        const std::shared_ptr<platform::DispatchQueue>& queue,
                                        std::function<void()> block);
    static double computeDelayForResponse(const CRKURLResponse* response, unsigned retryCount);
    static double generateRandomJitter();
    static double randomDoubleWithMin(double min, double max);

    void invalidateAndCancel();

    const std::shared_ptr<HSTCertificatePinner>& certPinner() const { return certPinner_; }
    const std::shared_ptr<CRKURLSession>& session() const { return session_; }

    // Session delegate: the roots the session's handshakes are checked against.
    std::shared_ptr<const platform::TrustStore> pinnedRootsForSession(CRKURLSession&) override;

private:
    HSTNetworkClient() = default;

    // One finished attempt: deliver its outcome, give up once the retry limit is spent, or run
    // retry after the reply's back-off.
    void settleAttempt(const std::shared_ptr<const CRKURLResponse>& response,
                       const CRKURLRequest& request, const HSTErrorRef& error, unsigned tries,
                       unsigned retryLimit, const std::function<void(const HSTErrorRef&)>& deliver,
                       const std::function<void(const HSTErrorRef&)>& giveUp,
                       std::function<void()> retry);

    std::shared_ptr<HSTCertificatePinner> certPinner_;
    std::shared_ptr<CRKURLSession> session_;
};
