/*
 * Makes tasks whose requests carry the configuration's extra header fields, tracks them in
 * taskSet_ until they complete, and relays task events to the delegate. mutex_ guards the
 * delegate, the invalidated flag and the description, while taskSet_ is touched only inside blocks
 * on the serial queue_. Each event goes through forward, which queues the delegate call and any
 * follow-up on the delegate queue, or returns false so the caller runs the follow-up itself.
 */
#include "kits/host/network/CRKURLSession.h"

#include <fmt/format.h>

std::shared_ptr<CRKURLSession> CRKURLSession::sessionWithConfiguration(
    const std::shared_ptr<CRKURLSessionConfiguration>& configuration,
    std::shared_ptr<CRKURLSessionDelegate> delegate,
    std::shared_ptr<platform::OperationQueue> delegateQueue) {
    if (!configuration) return nullptr;
    std::shared_ptr<CRKURLSession> session(new CRKURLSession());
    session->queue_ = platform::DispatchQueue::serial("com.crashkit.URLSession");
    // The session keeps its own copy, so later changes to the caller's configuration do not reach
    // it.
    session->configuration_ = configuration->copy();
    // A queue given without a delegate is still kept. With neither, delegateQueue_ stays null and
    // delegate calls are never queued.
    if (!delegateQueue && delegate) delegateQueue = newDefaultDelegateQueue();
    session->delegateQueue_ = std::move(delegateQueue);
    session->delegate_ = std::move(delegate);
    return session;
}

std::shared_ptr<platform::OperationQueue> CRKURLSession::newDefaultDelegateQueue() {
    // The queue is named only by this static's address, so every default delegate queue gets the
    // same name. A limit of one concurrent operation makes it serial.
    static const char kClassAnchor = 0;
    auto queue = std::make_shared<platform::OperationQueue>(
        fmt::format("CRKURLSession {}", static_cast<const void*>(&kClassAnchor)));
    queue->setMaxConcurrentOperationCount(1);
    return queue;
}

CRKURLSession::~CRKURLSession() = default;

std::shared_ptr<CRKURLSessionDelegate> CRKURLSession::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_;
}

std::string CRKURLSession::sessionDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionDescription_;
}

void CRKURLSession::setSessionDescription(std::string description) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionDescription_ = std::move(description);
}

bool CRKURLSession::configureTask(const std::shared_ptr<CRKURLSessionTask>& task,
                                  const CRKURLRequest& request,
                                  const std::function<void(CRKURLRequest&)>& block) {
    std::shared_ptr<CRKURLSessionDelegate> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An invalidated session makes no task, and the public task operations then return null.
        if (invalidated_) return false;
        // The delegate is copied under the lock and used after release, so pinnedRootsForSession
        // runs without holding mutex_.
        d = delegate_;
    }
    CRKURLRequest copy = request;
    queue_->sync([&] {
        taskSet_.insert(task);
        for (const auto& [name, value] : configuration_->HTTPAdditionalHeaders.fields()) {
            // addValue merges rather than replaces: a request with Accept: a and a configuration
            // with Accept: b give Accept: a, b.
            copy.addValue(value, name);
        }
    });
    // The block runs after the configured headers are merged, so it sees and edits the final
    // request.
    if (block) block(copy);
    task->setOriginalRequest(std::move(copy));
    task->setSession(shared_from_this());
    // Decided when the task is made, so a later change of delegate cannot weaken its checks.
    task->setPinnedRoots(d ? d->pinnedRootsForSession(*this) : nullptr);
    return true;
}

std::shared_ptr<CRKURLSessionDataTask> CRKURLSession::dataTaskWithRequest(
    const CRKURLRequest& request, CRKURLSessionDataTask::CompletionHandler handler) {
    auto task = std::make_shared<CRKURLSessionDataTask>(std::move(handler));
    if (!configureTask(task, request, nullptr)) return nullptr;
    return task;
}

std::shared_ptr<CRKURLSessionUploadTask> CRKURLSession::uploadTaskWithRequest(
    const CRKURLRequest& request, const std::string& fromFile,
    CRKURLSessionDataTask::CompletionHandler handler) {
    auto task = std::make_shared<CRKURLSessionUploadTask>(std::move(handler));
    bool made = configureTask(task, request, [&](CRKURLRequest& r) {
        // The in-memory body is cleared so the file named by bodyFilePath is the only body.
        r.httpBody.clear();
        r.bodyFilePath = fromFile;
    });
    return made ? task : nullptr;
}

std::shared_ptr<CRKURLSessionDownloadTask> CRKURLSession::downloadTaskWithRequest(
    const CRKURLRequest& request, CRKURLSessionDownloadTask::CompletionHandler handler) {
    auto task = std::make_shared<CRKURLSessionDownloadTask>(std::move(handler));
    if (!configureTask(task, request, nullptr)) return nullptr;
    return task;
}

std::shared_ptr<CRKURLSessionDownloadTask> CRKURLSession::downloadTaskWithURL(
    const std::string& url) {
    CRKURLRequest request;
    request.url = url;
    return downloadTaskWithRequest(request);
}

void CRKURLSession::invalidateAndCancel() {
    {
        // The delegate goes first, so that the cancellations below reach no delegate.
        std::lock_guard<std::mutex> lock(mutex_);
        invalidated_ = true;
        delegate_.reset();
    }
    std::vector<std::shared_ptr<CRKURLSessionTask>> tasks;
    // The set is copied inside the queue block and the tasks are cancelled after it returns, so
    // each cancel runs outside queue_.
    queue_->sync([&] { tasks.assign(taskSet_.begin(), taskSet_.end()); });
    for (auto& task : tasks) task->cancel();
}

void CRKURLSession::finishTasksAndInvalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike invalidateAndCancel, running tasks are left to finish. Their completion blocks still
    // run, but their events reach no delegate.
    invalidated_ = true;
    delegate_.reset();
}

void CRKURLSession::getTasksWithCompletionHandler(TasksHandler handler) {
    if (!handler) return;
    auto self = shared_from_this();
    // The block holds the session strongly, so the session survives until the block has run.
    auto work = [self, handler] {
        std::vector<std::shared_ptr<CRKURLSessionDataTask>> data;
        std::vector<std::shared_ptr<CRKURLSessionUploadTask>> upload;
        std::vector<std::shared_ptr<CRKURLSessionDownloadTask>> download;
        self->queue_->sync([&] {
            for (const auto& task : self->taskSet_) {
                // A finished task can remain in the set until its queued removal runs, so
                // completed tasks are filtered out here.
                if (task->isCompleted()) continue;
                switch (task->kind()) {
                    case CRKURLSessionTask::Kind::Data:
                        // The cast relies on kind() naming the task's actual class.
                        data.push_back(std::static_pointer_cast<CRKURLSessionDataTask>(task));
                        break;
                    case CRKURLSessionTask::Kind::Upload:
                        upload.push_back(std::static_pointer_cast<CRKURLSessionUploadTask>(task));
                        break;
                    case CRKURLSessionTask::Kind::Download:
                        download.push_back(
                            std::static_pointer_cast<CRKURLSessionDownloadTask>(task));
                        break;
                }
            }
        });
        handler(data, upload, download);
    };
    if (delegateQueue_) {
        delegateQueue_->addOperation(std::move(work));
    } else {
        platform::DispatchQueue::global()->async(std::move(work));
    }
}

void CRKURLSession::removeTaskFromSet(const std::shared_ptr<CRKURLSessionTask>& task) {
    auto self = shared_from_this();
    // Removal is asynchronous. The captured self keeps the session alive until the erase runs on
    // queue_.
    queue_->async([self, task] { self->taskSet_.erase(task); });
}

bool CRKURLSession::shouldInvokeDelegate(const CRKURLSessionTask& task) const {
    // Events go to the delegate only when the task allows it, a delegate is still set, and a
    // delegate queue exists.
    return task.invokesDelegate() && delegate() != nullptr && delegateQueue_ != nullptr;
}

bool CRKURLSession::forward(CRKURLSessionTask& task,
                            std::function<void(CRKURLSessionDelegate&)> call,
                            std::function<void()> afterwards) {
    if (!shouldInvokeDelegate(task)) return false;
    auto self = shared_from_this();
    auto keep = task.shared_from_this();
    delegateQueue_->addOperation(
        [self, keep, call = std::move(call), afterwards = std::move(afterwards)] {
            if (auto d = self->delegate()) call(*d);  // an invalidated session tells nobody
            // The follow-up runs even when the delegate was dropped between queuing and running.
            if (afterwards) afterwards();
        });
    return true;
}

void CRKURLSession::taskDidReceiveResponse(CRKURLSessionTask& task,
                                           const CRKURLResponse& response) {
    forward(task, [this, &task, response](CRKURLSessionDelegate& d) {
        d.didReceiveResponse(*this, task, response);
    });
}

void CRKURLSession::taskDidReceiveData(CRKURLSessionTask& task, const std::string& chunk) {
    forward(task, [this, &task, chunk](CRKURLSessionDelegate& d) {
        d.didReceiveData(*this, task, chunk);
    });
}

void CRKURLSession::downloadTaskDidFinishDownloading(CRKURLSessionDownloadTask& task,
                                                     const std::string& location) {
    // Cleanup waits until the delegate has handled the file at location, so it is queued as the
    // follow-up. When nothing is queued, it runs at once.
    auto keep = std::static_pointer_cast<CRKURLSessionDownloadTask>(task.shared_from_this());
    bool queued = forward(
        task,
        [this, &task, location](CRKURLSessionDelegate& d) {
            d.didFinishDownloadingToURL(*this, task, location);
        },
        [keep] { keep->cleanup(); });
    if (!queued) task.cleanup();
}

void CRKURLSession::taskDidComplete(CRKURLSessionTask& task, const HSTErrorRef& error) {
    auto keep = task.shared_from_this();
    auto self = shared_from_this();
    bool queued = forward(
        task,
        [this, &task, error](CRKURLSessionDelegate& d) {
            d.didCompleteWithError(*this, task, error);
        },
        [self, keep] { self->removeTaskFromSet(keep); });
    if (!queued) removeTaskFromSet(keep);
}
