#pragma once
// Sends packaged event files to the events endpoint: one upload task per package, over a URL
// session of the kits' session layer, never two tasks for the same package at once. A task is
// named by its task description, the package's unique name. Each finished task goes to the
// delegate, whose answer restarts it (with the same request and the file the delegate names) or
// ends it with the package's final outcome.
//
// The session is made on first use with the resource time-out in force (the default one, or the
// low-power one while the machine is in low-power state; Linux has no process thermal state, so
// never) and dropped when a time-out changes, so the next upload builds a fresh one; tasks of a
// dropped session run to their end and still report here.
//
// Errors made here have the domain "HSTNetworkError" and the user information
// "NSFilePathErrorKey" (the path) and "INSUploaderUniqueName" (the name), "(null)" for a missing
// value: -2 for a missing request, path or name, -8 for a file that cannot be read, -9 for an
// empty (0-byte) package, which holds no events and is never sent. All three are delivered
// through uploaderDidFinishUpload from a block on the operation queue, never synchronously.
//
// Ownership: made with std::make_shared (queued work holds it weakly). The delegate is not owned
// and must outlive the uploader. Thread: the public calls from any thread; every field is read and
// written on the operation queue, which is also the sessions' delegate queue.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kits/analytics/upload/INSUploaderDelegate.h"
#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/CRKURLSession.h"
#include "kits/host/network/CRKURLSessionConfiguration.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/OperationQueue.h"

inline constexpr const char* kINSUploaderUniqueNameKey = "INSUploaderUniqueName";
inline constexpr const char* kINSFilePathErrorKey = "NSFilePathErrorKey";
inline constexpr const char* kINSBackgroundSessionIdentifier = "io.insights.background-session";

namespace ins_uploader_error {
inline constexpr long kInvalidArguments = -2;
inline constexpr long kFileNotReadable = -8;
inline constexpr long kEmptyPackage = -9;
}  // namespace ins_uploader_error

class INSUploader : public std::enable_shared_from_this<INSUploader> {
public:
    static constexpr double kInitialDefaultUploadTimeout = 3600.0;
    static constexpr double kInitialLowPowerUploadTimeout = 21600.0;

    INSUploader(std::shared_ptr<platform::OperationQueue> queue, INSUploaderDelegate* delegate);
    ~INSUploader();
    INSUploader(const INSUploader&) = delete;
    INSUploader& operator=(const INSUploader&) = delete;

    // Each queues the change on the operation queue and drops the session there.
    void setDefaultUploadTimeout(double seconds);
    void setLowPowerUploadTimeout(double seconds);
    // Read on the operation queue for an exact answer (a change is queued).
    double defaultUploadTimeout() const;
    double lowPowerUploadTimeout() const;

    static bool supportsThermalNotifications() { return false; }
    bool lowPowerMode() const;
    static bool shouldUseBackgroundRequests() { return false; }
    bool supportsBackgroundRequests() const;
    std::shared_ptr<CRKURLSessionConfiguration> createBackgroundSessionConfiguration() const;

    // On the operation queue only: the current session, made when missing (null when none could
    // be made).
    std::shared_ptr<CRKURLSession> session();

    // The entry point of the upload request: skips a package whose task is still running.
    void startUploadRequest(const CRKURLRequest& request, const std::string& filePath,
                            const std::string& uniqueName);
    // Starts the task without the duplicate check (on the operation queue).
    void startNewUploadRequest(const CRKURLRequest& request, const std::string& filePath,
                               const std::string& uniqueName);
    // Answers on the operation queue whether a task with that description runs in any session.
    void checkForExistingTaskMatchingDescription(const std::string& uniqueName,
                                                 std::function<void(bool)> completionBlock);
    static bool taskArrayHasTaskMatchingDescription(
        const std::vector<std::shared_ptr<CRKURLSessionTask>>& tasks,
        const std::string& description);

    // Calls the completion block on the operation queue (no background session to reconnect).
    void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);

    static HSTErrorRef errorWithCode(long code, const std::map<std::string, std::string>& userInfo);
    static std::map<std::string, std::string> errorUserInfoWithFilePath(
        const std::string& filePath, const std::string& uniqueName);

    // How a finished task of one of this uploader's sessions arrives (on the operation queue).
    void sessionTaskDidComplete(CRKURLSession& session, CRKURLSessionTask& task,
                                const HSTErrorRef& error);
    std::shared_ptr<const platform::TrustStore> pinnedRootsForSession(CRKURLSession& session);

    // The number of sessions still held (the current one and dropped ones with running tasks);
    // for tests.
    size_t sessionCount() const;

private:
    class SessionDelegate;

    void dropSession();
    void restartTask(const CRKURLRequest& request, const std::string& uniqueName);
    void handleTaskDescriptionCompletedWithError(const std::string& uniqueName,
                                                 const HSTErrorRef& error);
    void failLater(const std::string& uniqueName, long code, const std::string& filePath);
    void forgetIdleDroppedSessions();
    void noteSessionCount();

    const std::shared_ptr<platform::OperationQueue> operationQueue_;
    INSUploaderDelegate* const delegate_;
    std::shared_ptr<SessionDelegate> sessionDelegate_;

    mutable std::mutex mutex_;  // the timeouts and the session count, read from any thread
    double defaultUploadTimeout_ = kInitialDefaultUploadTimeout;
    double lowPowerUploadTimeout_ = kInitialLowPowerUploadTimeout;
    size_t sessionCount_ = 0;

    // On the operation queue only.
    std::shared_ptr<CRKURLSession> session_;
    std::vector<std::shared_ptr<CRKURLSession>> droppedSessions_;
};
