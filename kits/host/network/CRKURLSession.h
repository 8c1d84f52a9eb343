#pragma once
// A URL session over the process's HTTP transport: makes data, upload and download tasks,
// adds the configuration's header fields to their requests, keeps the set of unfinished tasks
// and forwards task events to its delegate on the delegate queue.
//
// The session holds its delegate strongly until invalidateAndCancel() or
// finishTasksAndInvalidate() drops it; after either, no event reaches a delegate (completion
// blocks still run) and no new task is made (the task operations answer null).
//
// Thread: any. The task set is guarded by the session's serial queue ("com.crashkit.URLSession");
// delegate events run on the delegate queue (by default one operation at a time).

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kits/host/network/CRKURLSessionConfiguration.h"
#include "kits/host/network/CRKURLSessionDataTask.h"
#include "kits/host/network/CRKURLSessionDelegate.h"
#include "kits/host/network/CRKURLSessionDownloadTask.h"
#include "platform/runtime/OperationQueue.h"

class CRKURLSession : public std::enable_shared_from_this<CRKURLSession> {
public:
    using TasksHandler = std::function<void(
        const std::vector<std::shared_ptr<CRKURLSessionDataTask>>& dataTasks,
        const std::vector<std::shared_ptr<CRKURLSessionUploadTask>>& uploadTasks,
        const std::vector<std::shared_ptr<CRKURLSessionDownloadTask>>& downloadTasks)>;

    // Null when the configuration is null (as for a refused background configuration). A
    // delegate given without a queue gets a new serial queue named after the class.
    static std::shared_ptr<CRKURLSession> sessionWithConfiguration(
        const std::shared_ptr<CRKURLSessionConfiguration>& configuration,
        std::shared_ptr<CRKURLSessionDelegate> delegate = nullptr,
        std::shared_ptr<platform::OperationQueue> delegateQueue = nullptr);
    static std::shared_ptr<platform::OperationQueue> newDefaultDelegateQueue();

    // The system session facility does not exist here; the work-alike is always used.
    static bool NSURLSessionShouldBeUsed() { return false; }

    ~CRKURLSession();

    std::shared_ptr<CRKURLSessionDataTask> dataTaskWithRequest(
        const CRKURLRequest& request, CRKURLSessionDataTask::CompletionHandler handler = nullptr);
    std::shared_ptr<CRKURLSessionUploadTask> uploadTaskWithRequest(
        const CRKURLRequest& request, const std::string& fromFile,
        CRKURLSessionDataTask::CompletionHandler handler = nullptr);
    std::shared_ptr<CRKURLSessionDownloadTask> downloadTaskWithRequest(
        const CRKURLRequest& request,
        CRKURLSessionDownloadTask::CompletionHandler handler = nullptr);
    std::shared_ptr<CRKURLSessionDownloadTask> downloadTaskWithURL(const std::string& url);

    void invalidateAndCancel();
    void finishTasksAndInvalidate();
    // The unfinished tasks, by kind, handed to the block on the delegate queue (on the global
    // queue when the session has none).
    void getTasksWithCompletionHandler(TasksHandler handler);

    std::shared_ptr<CRKURLSessionDelegate> delegate() const;
    const std::shared_ptr<platform::OperationQueue>& delegateQueue() const {
        return delegateQueue_;
    }
    const std::shared_ptr<CRKURLSessionConfiguration>& configuration() const {
        return configuration_;
    }
    std::string sessionDescription() const;
    void setSessionDescription(std::string description);

    // Called by the tasks, on their own queues.
    void taskDidReceiveResponse(CRKURLSessionTask& task, const CRKURLResponse& response);
    void taskDidReceiveData(CRKURLSessionTask& task, const std::string& chunk);
    void downloadTaskDidFinishDownloading(CRKURLSessionDownloadTask& task,
                                          const std::string& location);
    void taskDidComplete(CRKURLSessionTask& task, const HSTErrorRef& error);

private:
    CRKURLSession() = default;
    bool configureTask(const std::shared_ptr<CRKURLSessionTask>& task, const CRKURLRequest& request,
                       const std::function<void(CRKURLRequest&)>& block);
    void removeTaskFromSet(const std::shared_ptr<CRKURLSessionTask>& task);
    bool shouldInvokeDelegate(const CRKURLSessionTask& task) const;
    // Queues the call on the delegate queue when the task may tell the delegate; false otherwise.
    bool forward(CRKURLSessionTask& task, std::function<void(CRKURLSessionDelegate&)> call,
                 std::function<void()> afterwards = nullptr);

    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<CRKURLSessionConfiguration> configuration_;
    std::shared_ptr<platform::OperationQueue> delegateQueue_;

    mutable std::mutex mutex_;
    std::shared_ptr<CRKURLSessionDelegate> delegate_;  // guarded by mutex_
    bool invalidated_ = false;                         // guarded by mutex_
    std::string sessionDescription_;                   // guarded by mutex_

    std::set<std::shared_ptr<CRKURLSessionTask>> taskSet_;  // on queue_ only
};
