/*
 * Drives each package upload through a URL session whose tasks are named by the package's unique
 * name. A start first asks every held session, the current one and dropped ones, whether a task of
 * that name is still running, and starts a new one only when none is. A finished task goes to the
 * delegate, whose single answer either restarts the upload or delivers the final outcome. Changing
 * a time-out moves the current session into the dropped list. Dropped sessions are kept until
 * their task lists are empty, and are then invalidated and released.
 */
#include "kits/analytics/upload/INSUploader.h"

#include <atomic>

#include "kits/analytics/INSApplication.h"
#include "kits/analytics/INSLogger.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "platform/os/Files.h"

namespace {
constexpr const char* kLabel = "INSUploader";
}

// The sessions' delegate: holds the uploader weakly, so that a session (which holds its delegate)
// never keeps the uploader alive, and a dropped session's tasks still report to it.
class INSUploader::SessionDelegate final : public CRKURLSessionDelegate {
public:
    // The weak reference is what lets a session outlive the uploader without calling into a
    // destroyed object: after the uploader is gone, completions are ignored and no pinned roots
    // are given.
    explicit SessionDelegate(std::weak_ptr<INSUploader> uploader)
        : uploader_(std::move(uploader)) {}

    void didCompleteWithError(CRKURLSession& session, CRKURLSessionTask& task,
                              const HSTErrorRef& error) override {
        if (auto uploader = uploader_.lock())
            uploader->sessionTaskDidComplete(session, task, error);
    }

    std::shared_ptr<const platform::TrustStore> pinnedRootsForSession(
        CRKURLSession& session) override {
        auto uploader = uploader_.lock();
        // Null is also what pinnedRootsForSession returns in debug mode, so a session asking after
        // the uploader is gone gets the same answer as in debug mode.
        return uploader ? uploader->pinnedRootsForSession(session) : nullptr;
    }

private:
    std::weak_ptr<INSUploader> uploader_;
};

INSUploader::INSUploader(std::shared_ptr<platform::OperationQueue> queue,
                         INSUploaderDelegate* delegate)
    : operationQueue_(std::move(queue)), delegate_(delegate) {
    // No thermal-state notifications to observe on this platform (supportsThermalNotifications).
}

// Runs only after the last owner has let go, so no queued block can lock the uploader any more.
INSUploader::~INSUploader() {
    // Nobody is left to hear of the running tasks: stop them. Their packages stay on disk and
    // are found again at the next start.
    if (session_) session_->invalidateAndCancel();
    for (auto& session : droppedSessions_) session->invalidateAndCancel();
}

// Both fields are written under the mutex because the getters may read them from other threads.
// Dropping the session makes the next session() call build one with the new time-out. Running
// tasks keep the time-out they were started with.
void INSUploader::setDefaultUploadTimeout(double seconds) {
    std::weak_ptr<INSUploader> weak = weak_from_this();
    operationQueue_->addOperation([weak, seconds] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->defaultUploadTimeout_ = seconds;
        }
        self->dropSession();
    });
}

void INSUploader::setLowPowerUploadTimeout(double seconds) {
    std::weak_ptr<INSUploader> weak = weak_from_this();
    operationQueue_->addOperation([weak, seconds] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lowPowerUploadTimeout_ = seconds;
        }
        self->dropSession();
    });
}

// Can return the old value while a change is still waiting on the queue.
double INSUploader::defaultUploadTimeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultUploadTimeout_;
}

double INSUploader::lowPowerUploadTimeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lowPowerUploadTimeout_;
}

// Because this is always false, session() always uses the default upload time-out.
bool INSUploader::lowPowerMode() const {
    // Without a process thermal state (supportsThermalNotifications) there is no low-power state.
    return false;
}

// Host extensions never get background requests. Otherwise the answer is
// shouldUseBackgroundRequests(), which is always false here.
bool INSUploader::supportsBackgroundRequests() const {
    if (INSApplication::hostApplication().isExtension()) return false;
    return shouldUseBackgroundRequests();
}

std::shared_ptr<CRKURLSessionConfiguration> INSUploader::createBackgroundSessionConfiguration()
    const {
    return CRKURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
        kINSBackgroundSessionIdentifier);
}

// Builds a session lazily with the resource time-out in force at that moment. If no background
// configuration is given (none is supported here), the default configuration is used. One
// SessionDelegate is made once and shared by every session this uploader builds.
std::shared_ptr<CRKURLSession> INSUploader::session() {
    if (session_) return session_;
    std::shared_ptr<CRKURLSessionConfiguration> configuration;
    if (supportsBackgroundRequests()) configuration = createBackgroundSessionConfiguration();
    if (!configuration) configuration = CRKURLSessionConfiguration::defaultSessionConfiguration();
    configuration->timeoutIntervalForResource =
        lowPowerMode() ? lowPowerUploadTimeout() : defaultUploadTimeout();
    if (!sessionDelegate_) sessionDelegate_ = std::make_shared<SessionDelegate>(weak_from_this());
    session_ =
        CRKURLSession::sessionWithConfiguration(configuration, sessionDelegate_, operationQueue_);
    return session_;
}

size_t INSUploader::sessionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionCount_;
}

// Mirrors the operation-queue-only state into a mutex-guarded count, so sessionCount() can be read
// from any thread. It must be called after each change to session_ or droppedSessions_.
void INSUploader::noteSessionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionCount_ = droppedSessions_.size() + (session_ ? 1 : 0);
}

// After the move, session_ is empty, so the next session() call builds a fresh session.
void INSUploader::dropSession() {
    if (session_) {
        // Its running tasks hold it only weakly: keep it until they have reported.
        droppedSessions_.push_back(std::move(session_));
        session_.reset();
    }
    forgetIdleDroppedSessions();
}

// Asks each dropped session for its tasks. A session with no data, upload or download tasks is
// removed from the list and finished. The answer holds both the uploader and the session weakly,
// so the query keeps neither alive. The count noted at the end of this loop comes before any
// answer; each answer notes the count again.
void INSUploader::forgetIdleDroppedSessions() {
    std::weak_ptr<INSUploader> weak = weak_from_this();
    for (const auto& dropped : droppedSessions_) {
        std::weak_ptr<CRKURLSession> weakSession = dropped;
        dropped->getTasksWithCompletionHandler(
            [weak, weakSession](const auto& data, const auto& upload, const auto& download) {
                auto self = weak.lock();
                auto session = weakSession.lock();
                if (!self || !session) return;
                if (!data.empty() || !upload.empty() || !download.empty()) return;
                auto& list = self->droppedSessions_;
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (*it != session) continue;
                    list.erase(it);
                    // The session is removed from the list first and then finished. Its last
                    // strong reference then goes once this block's local copy is released.
                    session->finishTasksAndInvalidate();
                    break;
                }
                self->noteSessionCount();
            });
    }
    noteSessionCount();
}

// The request, path and name are copied into the block because the check answers later, on the
// operation queue.
void INSUploader::startUploadRequest(const CRKURLRequest& request, const std::string& filePath,
                                     const std::string& uniqueName) {
    std::weak_ptr<INSUploader> weak = weak_from_this();
    checkForExistingTaskMatchingDescription(
        uniqueName, [weak, request, filePath, uniqueName](bool exists) {
            auto self = weak.lock();
            if (!self) return;
            if (exists) {
                INSLogger::sharedLogger().logWithLabel(
                    kLabel, "A task currently exists for '%s', skipping", uniqueName.c_str());
                return;
            }
            self->startNewUploadRequest(request, filePath, uniqueName);
        });
}

// The error is built here, with its user information taken from the arguments as given, and is
// delivered later through the same path as a task's final outcome.
void INSUploader::failLater(const std::string& uniqueName, long code, const std::string& filePath) {
    // Always from a later block, so the caller never hears of the failure before its own call
    // has returned.
    auto error = errorWithCode(code, errorUserInfoWithFilePath(filePath, uniqueName));
    std::weak_ptr<INSUploader> weak = weak_from_this();
    operationQueue_->addOperation([weak, uniqueName, error] {
        if (auto self = weak.lock())
            self->handleTaskDescriptionCompletedWithError(uniqueName, error);
    });
}

// The checks run in order: missing arguments (-2), then an unreadable file (-8), then a 0-byte
// file (-9). Each check fails with the first code that applies, and an unreadable file never
// reaches the size check.
void INSUploader::startNewUploadRequest(const CRKURLRequest& request, const std::string& filePath,
                                        const std::string& uniqueName) {
    if (request.url.empty() || filePath.empty() || uniqueName.empty()) {
        failLater(uniqueName, ins_uploader_error::kInvalidArguments, filePath);
        return;
    }
    std::string reason;
    if (!platform::canOpenForReading(filePath, &reason)) {
        INSLogger::sharedLogger().logWithLabel(kLabel, "Cannot read package '%s': %s",
                                               uniqueName.c_str(), reason.c_str());
        failLater(uniqueName, ins_uploader_error::kFileNotReadable, filePath);
        return;
    }
    // A package of no bytes holds no events: sending it would only make the service refuse it.
    if (platform::fileSize(filePath).value_or(0) == 0) {
        INSLogger::sharedLogger().logWithLabel(kLabel, "Package '%s' is empty, not sent",
                                               uniqueName.c_str());
        failLater(uniqueName, ins_uploader_error::kEmptyPackage, filePath);
        return;
    }
    auto current = session();
    std::shared_ptr<CRKURLSessionUploadTask> task =
        current ? current->uploadTaskWithRequest(request, filePath) : nullptr;
    // Nothing is reported to the delegate in this case; the only trace is the log line.
    if (!task) {
        // The package stays on disk and is found again at the next start.
        INSLogger::sharedLogger().logWithLabel(kLabel, "No upload task could be made for '%s'",
                                               uniqueName.c_str());
        return;
    }
    // The description must be set before resume(), because both the duplicate check and
    // sessionTaskDidComplete identify the package by it.
    task->taskDescription = uniqueName;
    task->resume();
}

// The session list is copied so that a dropped session removed meanwhile does not change the loop.
// Calling session() here can create the current session. The answer is false at once only when no
// session exists or could be made.
void INSUploader::checkForExistingTaskMatchingDescription(
    const std::string& uniqueName, std::function<void(bool)> completionBlock) {
    std::weak_ptr<INSUploader> weak = weak_from_this();
    operationQueue_->addOperation([weak, uniqueName, completionBlock] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::shared_ptr<CRKURLSession>> sessions = self->droppedSessions_;
        if (auto current = self->session()) sessions.push_back(current);
        if (sessions.empty()) {
            completionBlock(false);
            return;
        }
        // Every session answers on this queue; the last answer decides.
        struct Tally {
            size_t pending = 0;
            bool found = false;
        };
        // The shared tally counts the outstanding answers. found stays true once any session
        // matches, and the completion block runs exactly once, when the last answer arrives. With
        // two sessions, for example, the block runs after the second answer, and it is true if
        // either session matched.
        auto tally = std::make_shared<Tally>();
        tally->pending = sessions.size();
        for (const auto& session : sessions) {
            session->getTasksWithCompletionHandler([tally, uniqueName, completionBlock](
                                                       const auto& data, const auto& upload,
                                                       const auto& download) {
                auto matches = [&](const auto& tasks) {
                    std::vector<std::shared_ptr<CRKURLSessionTask>> all(tasks.begin(), tasks.end());
                    return taskArrayHasTaskMatchingDescription(all, uniqueName);
                };
                if (matches(upload) || matches(data) || matches(download)) tally->found = true;
                if (--tally->pending == 0) completionBlock(tally->found);
            });
        }
    });
}

// Null entries are skipped, and the match is an exact string comparison.
bool INSUploader::taskArrayHasTaskMatchingDescription(
    const std::vector<std::shared_ptr<CRKURLSessionTask>>& tasks, const std::string& description) {
    for (const auto& task : tasks) {
        if (task && task->taskDescription == description) return true;
    }
    return false;
}

// The request and the name are copied out of the task before the delegate is called, so the answer
// can restart the upload from them.
void INSUploader::sessionTaskDidComplete(CRKURLSession& session, CRKURLSessionTask& task,
                                         const HSTErrorRef& error) {
    CRKURLRequest request = task.originalRequest();
    std::string uniqueName = task.taskDescription;
    if (delegate_ == nullptr) {
        INSLogger::sharedLogger().logWithLabel(kLabel, "No delegate for the outcome of '%s'",
                                               uniqueName.c_str());
    } else {
        std::weak_ptr<INSUploader> weak = weak_from_this();
        // The flag lets only the first answer act; any later call of the same completion handler
        // is ignored.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        delegate_->uploaderCompletedRequest(
            *this, request, task.response(), uniqueName, error,
            [weak, request, uniqueName, answered](bool retry, const HSTErrorRef& finalError) {
                if (answered->exchange(true)) return;  // one answer per finished task
                auto self = weak.lock();
                if (!self) return;
                if (retry) {
                    INSLogger::sharedLogger().logWithLabel(kLabel, "Retrying task with name %s",
                                                           uniqueName.c_str());
                    self->restartTask(request, uniqueName);
                    return;
                }
                // When the answer already arrives on the operation queue, the outcome is delivered
                // directly; otherwise it is queued, because the delegate callbacks are made on
                // that queue.
                if (platform::OperationQueue::current() == self->operationQueue_.get()) {
                    self->handleTaskDescriptionCompletedWithError(uniqueName, finalError);
                    return;
                }
                self->operationQueue_->addOperation([weak, uniqueName, finalError] {
                    if (auto again = weak.lock())
                        again->handleTaskDescriptionCompletedWithError(uniqueName, finalError);
                });
            });
    }
    // A finished task of a dropped session may have been its last, so the dropped sessions are
    // checked again and an idle one is released.
    if (&session != session_.get()) forgetIdleDroppedSessions();
}

// The file path is asked of the delegate again when the restart runs. The restart goes through
// startUploadRequest, so the duplicate check applies to it too.
void INSUploader::restartTask(const CRKURLRequest& request, const std::string& uniqueName) {
    std::weak_ptr<INSUploader> weak = weak_from_this();
    operationQueue_->addOperation([weak, request, uniqueName] {
        auto self = weak.lock();
        if (!self || self->delegate_ == nullptr) return;
        std::string path = self->delegate_->uploaderFilePathForUniqueName(*self, uniqueName);
        self->startUploadRequest(request, path, uniqueName);
    });
}

void INSUploader::handleTaskDescriptionCompletedWithError(const std::string& uniqueName,
                                                          const HSTErrorRef& error) {
    if (delegate_ != nullptr) delegate_->uploaderDidFinishUpload(*this, uniqueName, error);
}

std::shared_ptr<const platform::TrustStore> INSUploader::pinnedRootsForSession(
    CRKURLSession& session) {
    return delegate_ ? delegate_->uploaderPinnedRootsForSession(*this, session) : nullptr;
}

// The block still runs later on the operation queue, so callers see the same order as a real
// reconnect; a null block is skipped.
void INSUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(
    std::function<void()> block) {
    operationQueue_->addOperation([block = std::move(block)] {
        // No background session exists to reconnect to.
        if (block) block();
    });
}

HSTErrorRef INSUploader::errorWithCode(long code,
                                       const std::map<std::string, std::string>& userInfo) {
    return HSTNetworkResponseHandler::errorForCode(code, userInfo);
}

// A missing path or name is recorded as the text "(null)", so both keys are always present in the
// user information.
std::map<std::string, std::string> INSUploader::errorUserInfoWithFilePath(
    const std::string& filePath, const std::string& uniqueName) {
    return {{kINSFilePathErrorKey, filePath.empty() ? "(null)" : filePath},
            {kINSUploaderUniqueNameKey, uniqueName.empty() ? "(null)" : uniqueName}};
}
