/*
 * Runs one HTTP transfer for a task and routes its events onto the task's serial queue. resume()
 * queues startTransfer(), which builds a transport request from the original request and starts it
 * with an Observer holding the task. The Observer's response, data and completion events are
 * re-posted to the queue, where the subclass handlers run unless the task has already completed.
 * cancel(), the resource timer and the transport's own completion all end in complete(), and
 * claimCompletion() lets only the first of them take effect. Fields read from several threads sit
 * behind mutex_, while the completed flag is atomic.
 */
#include "kits/host/network/CRKURLSessionTask.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kits/host/network/CRKURLSession.h"
#include "kits/host/network/HSTSDKConstants.h"
#include "platform/os/URLError.h"
#include "platform/runtime/Clock.h"

namespace {
// Starts at 1 and is incremented atomically, so tasks made on different threads still get distinct
// identifiers.
std::atomic<std::uint64_t> nextTaskIdentifier{1};

HSTErrorRef urlError(int code, const std::string& description) {
    return HSTError::make(platform::kURLErrorDomain, code, description);
}
}  // namespace

// Carries transport events onto the task's queue; holds the task while the transfer runs.
class CRKURLSessionTask::Observer final : public platform::TransferObserver {
public:
    explicit Observer(std::shared_ptr<CRKURLSessionTask> task) : task_(std::move(task)) {}

    // The response is copied into a shared object now, because the transport's value does not
    // outlive this call.
    void onResponse(const platform::TransferResponse& r) override {
        auto response = std::make_shared<CRKURLResponse>();
        response->url = r.url;
        response->statusCode = r.status;
        for (const auto& h : r.headers) response->headers.add(h.name, h.value);
        auto task = task_;
        task->queue_->async([task, response] {
            if (!task->isCompleted()) task->handleResponse(*response);
        });
    }

    void onData(const char* bytes, size_t length) override {
        auto task = task_;
        // The chunk is copied into a string because the transport's buffer is only valid during
        // this call.
        task->queue_->async([task, chunk = std::string(bytes, length)] {
            if (!task->isCompleted()) task->handleData(chunk);
        });
    }

    void onComplete(const std::optional<platform::URLError>& error) override {
        auto task = task_;
        // Completion is not filtered here: finishFromTransport does the isCompleted check itself.
        task->queue_->async([task, error] { task->finishFromTransport(error); });
    }

private:
    std::shared_ptr<CRKURLSessionTask> task_;
};

// The queue is created per task, so events of different tasks never wait on each other.
CRKURLSessionTask::CRKURLSessionTask(bool invokesDelegate)
    : identifier_(nextTaskIdentifier++),
      invokesDelegate_(invokesDelegate),
      queue_(platform::DispatchQueue::serial("com.crashkit.URLSessionTask")) {}

CRKURLSessionTask::~CRKURLSessionTask() = default;

std::optional<CRKURLRequest> CRKURLSessionTask::currentRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentRequest_;
}

void CRKURLSessionTask::setCurrentRequest(std::optional<CRKURLRequest> request) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentRequest_ = std::move(request);
}

std::shared_ptr<const CRKURLResponse> CRKURLSessionTask::response() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
}

HSTErrorRef CRKURLSessionTask::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void CRKURLSessionTask::setErrorIfNone(const HSTErrorRef& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
}

void CRKURLSessionTask::setResponse(std::shared_ptr<const CRKURLResponse> response) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = std::move(response);
}

bool CRKURLSessionTask::claimCompletion() {
    bool expected = false;
    return completed_.compare_exchange_strong(expected, true);
}

// resumed_ is checked and set under the lock, so two threads calling resume() together still start
// only one transfer.
void CRKURLSessionTask::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (resumed_) return;
        resumed_ = true;
    }
    auto self = shared_from_this();
    queue_->async([self] { self->startTransfer(); });
}

void CRKURLSessionTask::startTransfer() {
    // cancel() may have completed the task before this queued call ran; starting a transfer then
    // would deliver events to a finished task.
    if (isCompleted()) return;  // cancelled before it started
    platform::TransferRequest request;
    request.url = originalRequest_.url;
    request.method = originalRequest_.httpMethod;
    for (const auto& [name, value] : originalRequest_.headers.fields()) {
        request.headers.push_back({name, value});
    }
    request.body = originalRequest_.httpBody;
    request.bodyFilePath = originalRequest_.bodyFilePath;
    request.timeoutSeconds = originalRequest_.timeoutInterval;
    request.pinnedRoots = pinnedRoots_;
    // Each name in kHSTCredentialHeaders is passed to the transport as a credential header.
    for (const char* name : kHSTCredentialHeaders) request.credentialHeaders.emplace_back(name);
    auto id = platform::HttpTransport::shared().start(
        std::move(request), std::make_shared<Observer>(shared_from_this()));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transfer_ = id;
    }
    armResourceTimeout();
}

void CRKURLSessionTask::armResourceTimeout() {
    auto s = session();
    if (!s || !s->configuration()) return;
    std::optional<double> limit = s->configuration()->timeoutIntervalForResource;
    // A missing, infinite or NaN limit means no timer is set.
    if (!limit || !std::isfinite(*limit)) return;
    // Counted on the kits' clock; capped far beyond any process's life to keep the tick count in
    // range.
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(*limit, 0.0, 1e9)));
    auto clock = platform::Clock::current();
    // The timer keeps only a weak pointer, so a pending time-out does not keep a finished task
    // alive.
    std::weak_ptr<CRKURLSessionTask> weak = shared_from_this();
    clock->schedule(clock->now() + span, [weak] {
        auto task = weak.lock();
        if (!task) return;
        task->queue_->async([task] {
            // A task that completed before the time-out is left alone, so the timer does nothing
            // after a normal finish.
            if (task->isCompleted()) return;
            task->stopTransfer();
            task->setErrorIfNone(
                urlError(platform::url_error::kTimedOut, "the resource time-out was reached"));
            task->complete();
        });
    });
}

void CRKURLSessionTask::stopTransfer() {
    std::optional<platform::HttpTransport::TransferId> transfer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transfer = transfer_;
    }
    if (transfer) platform::HttpTransport::shared().cancel(*transfer);
}

// This first stop runs on the caller's thread, so the transfer halts without waiting for the
// queue.
void CRKURLSessionTask::cancel() {
    stopTransfer();
    auto self = shared_from_this();
    queue_->async([self] {
        if (self->isCompleted()) return;
        self->stopTransfer();  // a transfer started after cancel() was called
        self->setErrorIfNone(urlError(platform::url_error::kCancelled, "cancelled"));
        self->complete();
    });
}

// setErrorIfNone keeps an error stored earlier, such as a write failure, over the transport's own
// error.
void CRKURLSessionTask::finishFromTransport(const std::optional<platform::URLError>& error) {
    if (isCompleted()) return;
    if (error) setErrorIfNone(urlError(error->code, error->description));
    complete();
}

// The session hears of the response before it is stored, so response() still returns the previous
// value during that call.
void CRKURLSessionTask::handleResponse(const CRKURLResponse& response) {
    if (auto s = session()) s->taskDidReceiveResponse(*this, response);
    setResponse(std::make_shared<const CRKURLResponse>(response));
}
