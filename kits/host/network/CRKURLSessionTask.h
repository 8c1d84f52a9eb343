#pragma once
// One request run by a URL session: the common part of data, upload and download tasks.
//
// A task is made by its session (which prepares the request and is the task's delegate, not
// owned), started with resume() and stopped with cancel(). All of its events run in order on its
// own serial queue ("com.crashkit.URLSessionTask"); its completion block runs there too.
//
// A task of a session whose configuration sets a resource time-out fails with the URL-loading
// error "timed out" (-1001) when it is still running that long after it started (kits' clock).
//
// A cancelled task completes once, with the URL-loading error "cancelled" (-999): its completion
// block and its session hear of it exactly like of any other failure, and nothing after that.
//
// Thread: resume() and cancel() from any thread; the rest on the task's queue.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/CRKURLResponse.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/os/HttpTransport.h"
#include "platform/os/TrustStore.h"

class CRKURLSession;

class CRKURLSessionTask : public std::enable_shared_from_this<CRKURLSessionTask> {
public:
    enum class Kind { Data, Upload, Download };

    virtual ~CRKURLSessionTask();
    CRKURLSessionTask(const CRKURLSessionTask&) = delete;
    CRKURLSessionTask& operator=(const CRKURLSessionTask&) = delete;

    virtual Kind kind() const = 0;

    // Starts the request once; later calls do nothing.
    void resume();
    void cancel();

    std::uint64_t taskIdentifier() const { return identifier_; }
    const CRKURLRequest& originalRequest() const { return originalRequest_; }
    // Readable and settable like a system task's; the kits never set it, and the task always
    // sends originalRequest(). Nothing until someone sets it.
    std::optional<CRKURLRequest> currentRequest() const;
    void setCurrentRequest(std::optional<CRKURLRequest> request);
    std::shared_ptr<const CRKURLResponse> response() const;
    HSTErrorRef error() const;
    bool invokesDelegate() const { return invokesDelegate_; }
    bool isCompleted() const { return completed_.load(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    std::string taskDescription;

    // Prepared by the session before the task is handed out.
    void setOriginalRequest(CRKURLRequest request) { originalRequest_ = std::move(request); }
    void setSession(const std::shared_ptr<CRKURLSession>& session) { session_ = session; }
    // Null: the system's roots.
    void setPinnedRoots(std::shared_ptr<const platform::TrustStore> roots) {
        pinnedRoots_ = std::move(roots);
    }

protected:
    explicit CRKURLSessionTask(bool invokesDelegate);

    // On the task's queue, in arrival order.
    virtual void handleResponse(const CRKURLResponse& response);
    virtual void handleData(const std::string& chunk) = 0;
    virtual void complete() = 0;

    // Stores the error unless one is stored already.
    void setErrorIfNone(const HSTErrorRef& error);
    void setResponse(std::shared_ptr<const CRKURLResponse> response);
    std::shared_ptr<CRKURLSession> session() const { return session_.lock(); }
    // Completes once: later calls do nothing. Returns false when already completed.
    bool claimCompletion();

private:
    class Observer;
    void startTransfer();
    // Fails the task with the time-out error once the session's resource time-out has passed.
    void armResourceTimeout();
    void finishFromTransport(const std::optional<platform::URLError>& error);

protected:
    // Stops the transfer silently (the task then completes by itself).
    void stopTransfer();

private:
    const std::uint64_t identifier_;
    const bool invokesDelegate_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::weak_ptr<CRKURLSession> session_;
    CRKURLRequest originalRequest_;
    std::shared_ptr<const platform::TrustStore> pinnedRoots_;

    mutable std::mutex mutex_;
    std::optional<CRKURLRequest> currentRequest_;                  // guarded by mutex_
    std::shared_ptr<const CRKURLResponse> response_;               // guarded by mutex_
    HSTErrorRef error_;                                            // guarded by mutex_
    bool resumed_ = false;                                         // guarded by mutex_
    std::optional<platform::HttpTransport::TransferId> transfer_;  // guarded by mutex_
    std::atomic<bool> completed_{false};
};
