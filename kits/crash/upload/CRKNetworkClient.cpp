/*
 * Uploads report package files through one lazily built session whose delegate supplies the pinned
 * roots. startUploadRequest claims the path in inFlight_ and refuses a second claim. The queued
 * path creates a task whose completion hops onto the work queue into taskCompleted. That either
 * releases the path and tells the delegate, or counts a retry and restarts the upload after
 * retryDelay, via the timer queue and back onto the work queue, keeping the claim meanwhile. The
 * immediate path blocks on a condition variable until the completion arrives or the time-out plus
 * margin passes. session_, inFlight_ and retryCounts_ are shared across threads under mutex_.
 */
#include "kits/crash/upload/CRKNetworkClient.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "kits/crash/upload/CRKUploadLog.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTError.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "kits/host/network/HSTRootCertificates.h"
#include "platform/os/Files.h"

namespace {

// The floor for every retry wait, also used as the lower bound when the cap allows it.
constexpr std::chrono::milliseconds kMinimumRetryDelay{2000};
// The synchronous upload waits this much longer than the request's own time-out before it
// gives up on a transfer that never ends.
constexpr std::chrono::seconds kSynchronousMargin{5};

}  // namespace

// Gives the session's tasks the pinned roots; the tasks report through their completion blocks.
class CRKNetworkClient::SessionDelegate final : public CRKURLSessionDelegate {
public:
    explicit SessionDelegate(std::shared_ptr<const platform::TrustStore> roots)
        : roots_(std::move(roots)) {}
    std::shared_ptr<const platform::TrustStore> pinnedRootsForSession(CRKURLSession&) override {
        return roots_;
    }

private:
    std::shared_ptr<const platform::TrustStore> roots_;
};

std::shared_ptr<CRKNetworkClient> CRKNetworkClient::make(
    std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<CRKFileManager> fileManager,
    CRKNetworkClientDelegate* delegate, Options options) {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<CRKNetworkClient>(new CRKNetworkClient(
        std::move(queue), std::move(fileManager), delegate, std::move(options)));
}

CRKNetworkClient::CRKNetworkClient(std::shared_ptr<platform::OperationQueue> queue,
                                   std::shared_ptr<CRKFileManager> fileManager,
                                   CRKNetworkClientDelegate* delegate, Options options)
    : queue_(std::move(queue)),
      fileManager_(std::move(fileManager)),
      delegate_(delegate),
      options_(std::move(options)) {
    if (!options_.pinnedRoots) options_.pinnedRoots = HSTRootCertificates();
    if (!options_.timerQueue) options_.timerQueue = platform::DispatchQueue::global();
    // Built after the default is filled in, so the session always sees non-null roots.
    sessionDelegate_ = std::make_shared<SessionDelegate>(options_.pinnedRoots);
}

CRKNetworkClient::~CRKNetworkClient() {
    // Unfinished transfers stop; their packages stay in prepared for the next start-up.
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_) session_->invalidateAndCancel();
}

bool CRKNetworkClient::claim(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // insert() answers false for a path already present.
    return inFlight_.insert(path).second;
}

void CRKNetworkClient::release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.erase(path);
}

unsigned CRKNetworkClient::countRetry(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] starts a new path at 0, so the first retry counts as 1.
    return ++retryCounts_[path];
}

void CRKNetworkClient::forgetRetries(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    retryCounts_.erase(path);
}

std::shared_ptr<CRKURLSession> CRKNetworkClient::session() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The session is built once and reused. After a failed build session_ stays null and the next
    // call tries again.
    if (session_) return session_;
    session_ = CRKURLSession::sessionWithConfiguration(
        CRKURLSessionConfiguration::defaultSessionConfiguration(), sessionDelegate_, queue_);
    if (!session_) HSTConsoleLog("[CrashKit:Crash:Client] Failed to initialize");
    return session_;
}

std::string CRKNetworkClient::relativeTaskPathForAbsolutePath(const std::string& path) const {
    // The trailing slash keeps "/rootX/a" from matching root "/root".
    const std::string prefix = fileManager_->rootPath() + "/";
    // An empty root would make the prefix "/", matching every absolute path, so it is refused.
    if (fileManager_->rootPath().empty() || path.compare(0, prefix.size(), prefix) != 0) {
        CRKUploadLog(CRKUploadLogLevelWarn,
                     "WARN  [%s:%d] Error: path '%s' is not at the root '%s'",
                     "-[CRKNetworkClient relativeTaskPathForAbsolutePath:]", __LINE__, path.c_str(),
                     fileManager_->rootPath().c_str());
        return {};
    }
    // Root "/r" and path "/r/a/b" give "a/b".
    return path.substr(prefix.size());
}

std::string CRKNetworkClient::absolutePathForRelativeTaskPath(const std::string& relative) const {
    // No check is made; the relative path is joined as given.
    return fileManager_->rootPath() + "/" + relative;
}

std::chrono::milliseconds CRKNetworkClient::retryDelay(double retryAfterSeconds, unsigned retry,
                                                       std::chrono::milliseconds cap) {
    // A "Retry-After" of 0 (or text read as 0) must not turn into a tight loop against a
    // failing service; a longer one is honoured, and each further retry doubles the wait.
    const double capSeconds = static_cast<double>(cap.count()) / 1000.0;
    // A NaN or infinite value becomes 0, which the floor below raises to 2 s.
    double seconds = std::isfinite(retryAfterSeconds) ? retryAfterSeconds : 0.0;
    seconds = std::max(seconds, static_cast<double>(kMinimumRetryDelay.count()) / 1000.0);
    // Capping at 30 doublings keeps the ldexp factor finite. Retry 0 or 1 does not double.
    const unsigned doublings = retry > 1 ? std::min(retry - 1, 30u) : 0u;
    seconds = std::min(seconds * std::ldexp(1.0, static_cast<int>(doublings)), capSeconds);
    // Example: Retry-After 0, retry 3, cap 10 min gives max(0, 2) = 2 s, times 4 = 8 s, so 8000
    // ms. A cap under 2 s, say 500 ms, gives 500 ms.
    return std::max(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)),
                    std::min(kMinimumRetryDelay, cap));
}

bool CRKNetworkClient::isPermanentFailure(const HSTErrorRef& error) {
    return HSTNetworkResponseHandler::isRefusedForGood(error);
}

void CRKNetworkClient::startUploadRequest(const CRKURLRequest& request, const std::string& filePath,
                                          bool immediately) {
    // The claim is taken first so that every early return below must release it.
    if (!claim(filePath)) {
        HSTConsoleDebugLog(
            "[CrashKit:Crash:Client] A task currently exists for this upload, skipping");
        return;
    }
    if (!immediately) {
        // A fresh start from the caller resets the doubling.
        forgetRetries(filePath);
        startNewUploadRequest(request, filePath);
        return;
    }

    // In the immediate path an unreadable file is released without telling the delegate.
    if (!platform::canOpenForReading(filePath)) {
        CRKUploadLog(CRKUploadLogLevelWarn, "WARN  [%s:%d] Error: file unreadable\n",
                     "-[CRKNetworkClient startImmediateUploadRequest:filePath:]", __LINE__);
        release(filePath);
        return;
    }
    auto current = session();
    if (!current) {
        release(filePath);
        return;
    }
    // Held through a shared_ptr so a completion arriving after the wait gave up still writes to
    // live memory.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::shared_ptr<const CRKURLResponse> response;
        HSTErrorRef error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto task = current->uploadTaskWithRequest(
        request, filePath,
        [outcome](const std::optional<std::string>&,
                  const std::shared_ptr<const CRKURLResponse>& response, const HSTErrorRef& error) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->response = response;
            outcome->error = error;
            outcome->finished = true;
            outcome->done.notify_all();
        });
    if (!task) {
        release(filePath);
        return;
    }
    task->taskDescription = relativeTaskPathForAbsolutePath(filePath);
    task->resume();
    // A 30 s request time-out waits up to 35000 ms; a negative one waits only the 5 s margin.
    const auto limit = std::chrono::milliseconds(
                           static_cast<long long>(std::max(request.timeoutInterval, 0.0) * 1000)) +
                       kSynchronousMargin;
    std::unique_lock<std::mutex> lock(outcome->mutex);
    // The predicate covers spurious wake-ups and a completion that lands before the wait begins.
    if (!outcome->done.wait_for(lock, limit, [&] { return outcome->finished; })) {
        lock.unlock();
        task->cancel();
        release(filePath);
        // A timed-out transfer is told to the delegate as error -1 in the kit's domain.
        finish(filePath, HSTErrorRef(HSTError::make(kCRKNetworkErrorDomain, -1,
                                                    "the upload did not finish in time")));
        return;
    }
    auto response = outcome->response;
    auto error = outcome->error;
    lock.unlock();
    release(filePath);
    // Anything but a success is told too, so the package is retried like any other.
    HSTNetworkResponseHandler::handleCompletedResponse(
        response.get(), request, error,
        [&](bool, const HSTErrorRef& result) { finish(filePath, result); });
}

void CRKNetworkClient::startNewUploadRequest(const CRKURLRequest& request,
                                             const std::string& filePath) {
    // Unlike the immediate path, an unreadable package here is told to the delegate, as error -2
    // carrying the path.
    if (!platform::canOpenForReading(filePath)) {
        release(filePath);
        auto error = HSTError::make(kCRKNetworkErrorDomain, -2, "the package cannot be read");
        std::const_pointer_cast<HSTError>(error)->userInfo["path"] = filePath;
        finish(filePath, error);
        return;
    }
    auto current = session();
    if (!current) {
        release(filePath);
        return;
    }
    // The completion holds the client only weakly, so one firing after the client is gone does
    // nothing. The queue is captured strongly to stay usable.
    std::weak_ptr<CRKNetworkClient> weak = weak_from_this();
    auto queue = queue_;
    auto task = current->uploadTaskWithRequest(
        request, filePath,
        [weak, queue, request, filePath](const std::optional<std::string>&,
                                         const std::shared_ptr<const CRKURLResponse>& response,
                                         const HSTErrorRef& error) {
            // Results are handled on the work queue, not on the session's thread.
            queue->addOperation([weak, request, filePath, response, error] {
                if (auto self = weak.lock())
                    self->taskCompleted(request, filePath, response, error);
            });
        });
    if (!task) {
        release(filePath);
        return;
    }
    task->taskDescription = relativeTaskPathForAbsolutePath(filePath);
    task->resume();
}

void CRKNetworkClient::taskCompleted(const CRKURLRequest& request, const std::string& filePath,
                                     std::shared_ptr<const CRKURLResponse> response,
                                     HSTErrorRef error) {
    HSTNetworkResponseHandler::handleCompletedResponse(
        response.get(), request, error, [&](bool retry, const HSTErrorRef& result) {
            // A final outcome ends the package's life here: the claim and retry count are dropped
            // before the delegate hears.
            if (!retry) {
                release(filePath);
                forgetRetries(filePath);
                finish(filePath, result);
                return;
            }
            // The claim stays held through the wait, so startUploadRequest skips the path while a
            // retry is pending.
            const unsigned count = countRetry(filePath);
            const auto delay =
                retryDelay(HSTNetworkResponseHandler::retryValueForResponse(response.get()), count,
                           options_.maximumRetryDelay);
            HSTConsoleLog(
                fmt::format("[CrashKit:Crash:Client] Upload of {} failed ({}), retrying in {} ms",
                            relativeTaskPathForAbsolutePath(filePath),
                            HSTErrorShortDescription(result), delay.count()));
            std::weak_ptr<CRKNetworkClient> weak = weak_from_this();
            auto queue = queue_;
            // The timer queue only waits; the restart itself runs on the work queue.
            options_.timerQueue->after(delay, [weak, queue, request, filePath] {
                queue->addOperation([weak, request, filePath] {
                    // startNewUploadRequest is called directly, because the claim is already held
                    // and the retry count must keep growing.
                    if (auto self = weak.lock()) self->startNewUploadRequest(request, filePath);
                });
            });
        });
}

void CRKNetworkClient::finish(const std::string& filePath, const HSTErrorRef& error) {
    // With no delegate, the outcome is dropped.
    if (delegate_) delegate_->networkClientDidFinishUpload(filePath, error);
}
