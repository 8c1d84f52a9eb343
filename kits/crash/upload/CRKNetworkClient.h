#pragma once
// Uploads report packages to the reports service through the kits' URL session (the pinned
// libcurl transport): every connection, the urgent synchronous one included, is accepted only
// when the server's chain leads to one of the pinned roots.
//
// Outcomes, per package path, to the delegate on the work queue:
//   - success (a 2xx whose content type is the JSON the request accepts): nil error;
//   - a reply that can never succeed (a 4xx other than 408, 420 and 429): an error for which
//     isPermanentFailure() holds, so the caller drops the package instead of retrying it;
//   - a transport failure, a failed TLS check, a 200 that is not JSON: the error, and the package
//     is kept for a later try.
// Time-outs and replies 408, 420, 429 and 5xx are retried here, without telling the delegate:
// after the "Retry-After" delay (at least 2 s; 0, negative or text that is not a number counts
// as 2 s), doubled on every further retry of the same package up to a cap. A package with a
// task in flight is never started a second time.
//
// Ownership: held in a shared_ptr (delayed retries refer back weakly); the delegate is not
// owned and must outlive the client's work on the queue.
// Thread: every call and every delegate call on the work queue; the synchronous upload blocks
// its caller (never the work queue's own thread waiting on itself: its completion is delivered
// through a private queue).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/CRKURLSession.h"
#include "platform/os/TrustStore.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"

inline constexpr const char* kCRKNetworkErrorDomain = "CRKNetworkError";

class CRKNetworkClientDelegate {
public:
    virtual ~CRKNetworkClientDelegate() = default;
    virtual void networkClientDidFinishUpload(const std::string& path,
                                              const HSTErrorRef& error) = 0;
};

class CRKNetworkClient : public std::enable_shared_from_this<CRKNetworkClient> {
public:
    struct Options {
        std::shared_ptr<const platform::TrustStore> pinnedRoots;  // null: the kits' pinned roots
        // The longest wait between two retries of one package.
        std::chrono::milliseconds maximumRetryDelay = std::chrono::minutes(10);
        // Where delayed retries wait before going back to the work queue.
        std::shared_ptr<platform::DispatchQueue> timerQueue;  // null: the global queue
    };

    static std::shared_ptr<CRKNetworkClient> make(std::shared_ptr<platform::OperationQueue> queue,
                                                  std::shared_ptr<CRKFileManager> fileManager,
                                                  CRKNetworkClientDelegate* delegate,
                                                  Options options);
    ~CRKNetworkClient();

    // There are no background sessions on this platform.
    bool supportsBackgroundRequests() const { return false; }

    // Immediately: sent now and waited for on the calling thread (up to the request's time-out
    // and a margin), its outcome told to the delegate before returning. Otherwise: a task on the
    // session, unless the package already has one.
    void startUploadRequest(const CRKURLRequest& request, const std::string& filePath,
                            bool immediately);

    // The path below the crash data root; empty (logged) for a path outside it.
    std::string relativeTaskPathForAbsolutePath(const std::string& path) const;
    std::string absolutePathForRelativeTaskPath(const std::string& relative) const;

    // The wait before retry number `retry` (1 for the first) after a reply with that
    // "Retry-After" value in seconds.
    static std::chrono::milliseconds retryDelay(double retryAfterSeconds, unsigned retry,
                                                std::chrono::milliseconds cap);
    // The error says the service refused the package for good.
    static bool isPermanentFailure(const HSTErrorRef& error);

    size_t uploadsInFlight() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return inFlight_.size();
    }

private:
    class SessionDelegate;
    CRKNetworkClient(std::shared_ptr<platform::OperationQueue> queue,
                     std::shared_ptr<CRKFileManager> fileManager,
                     CRKNetworkClientDelegate* delegate, Options options);
    std::shared_ptr<CRKURLSession> session();
    // False when the package already has an upload under way.
    bool claim(const std::string& path);
    void release(const std::string& path);
    unsigned countRetry(const std::string& path);
    void forgetRetries(const std::string& path);
    void startNewUploadRequest(const CRKURLRequest& request, const std::string& filePath);
    void taskCompleted(const CRKURLRequest& request, const std::string& filePath,
                       std::shared_ptr<const CRKURLResponse> response, HSTErrorRef error);
    void finish(const std::string& filePath, const HSTErrorRef& error);

    std::shared_ptr<platform::OperationQueue> queue_;
    std::shared_ptr<CRKFileManager> fileManager_;
    CRKNetworkClientDelegate* delegate_;
    Options options_;
    std::shared_ptr<SessionDelegate> sessionDelegate_;
    std::shared_ptr<CRKURLSession> session_;
    // The urgent upload runs on the start-up thread while the work queue may run too.
    mutable std::mutex mutex_;
    std::set<std::string> inFlight_;               // package paths with a task or a retry
    std::map<std::string, unsigned> retryCounts_;  // per package path
};
