#pragma once
// The engine of the analytics kit. The kit makes one when it starts and hands it every event.
// All of its work runs on its serial operation queue "io.insights.EventQueue": the settings gate
// and the sampling filter, appending the event to the current log file, rotating the log when it
// has outgrown the maximum payload size or an event asks for a flush, and turning each finished
// log into an upload through a fixed chain (compress and package, in one queue operation, then
// upload). At start it takes over the previous run's session metadata (for the crash event that
// run left) and resubmits what earlier runs left on disk. It is the uploader's delegate.
//
// Nothing is lost on the way: each step removes its input only once its output exists (a failed
// step leaves the input for the next attempt, at the latest the next run's start-up), and a
// package is removed only once the service accepted it, or refused it for good (a 4xx other than
// 408, 420 and 429, with a console line). Each package has at most one upload queued at a time.
//
// Files: root/"events" holds "<uuid>.log", "<uuid>.gz" and "<boundary>.multipartmime"; root/
// "crash_metadata" this run's metadata. Files are made 0600 in directories made 0700.
//
// Ownership: the kit's controller lives for the process. A controller may be destroyed (tests):
// the destructor stops the observers and the flush timer and waits, bounded, for the queue.
// Thread: the public calls from any thread; every state change happens on the event queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kits/analytics/INSEvent.h"
#include "kits/analytics/upload/INSUploaderDelegate.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/OperationQueue.h"

class INSActivity;
class INSCrashMetadata;
class INSEventFilter;
class INSMetadata;
class INSNetworkRetryHandler;
class INSOpenLogFile;
class INSSettings;
class INSTimer;
class INSUploader;

namespace platform {
class GzipWriter;
}

class INSInsightsController final : public INSUploaderDelegate {
public:
    static constexpr const char* kEventQueueName = "io.insights.EventQueue";
    static constexpr const char* kSettingsAvailableNotification =
        "HSTSettingsAvailableNotification";
    static constexpr const char* kFlushTimerIdentifier = "io.insights.TimedEventsFlush";
    static constexpr std::uint64_t kRecordEventActivityOptions = 49152;
    static constexpr std::uint64_t kRotateActivityOptions = 49407;
    static constexpr mode_t kDirectoryMode = 0700;

    // What the controller reads of the kit host and the system; every empty member takes the
    // process's own (the shared KitHost, the default notification centre).
    struct Environment {
        // The kit host's settings dictionary (nothing before the first download).
        std::function<std::optional<nlohmann::json>()> kitHostSettings;
        std::function<bool()> isFirstInstall;
        // This session's metadata, made on the event queue.
        std::function<std::shared_ptr<INSMetadata>(const std::optional<std::string>& betaToken)>
            makeMetadata;
        std::function<void(const std::optional<std::string>& token)> setAdvertisingToken;
        std::function<std::shared_ptr<INSNetworkRetryHandler>()> makeRetryHandler;
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    // The caches directory's "com.crashkit.data"/<escaped bundle identifier>/"analytics"/"v2".
    static std::string rootDirectory();
    static std::string eventDirectoryForRootDirectory(const std::string& root);
    static std::string crashMetadataPathForRootDirectory(const std::string& root);

    explicit INSInsightsController(const std::optional<std::string>& betaToken);
    INSInsightsController(const std::optional<std::string>& betaToken, std::string rootDirectory);
    INSInsightsController(const std::optional<std::string>& betaToken, std::string rootDirectory,
                          Environment environment);
    ~INSInsightsController() override;
    INSInsightsController(const INSInsightsController&) = delete;
    INSInsightsController& operator=(const INSInsightsController&) = delete;

    // Predefined and custom events (with a diagnostic line).
    void logEvent(std::shared_ptr<const INSEvent> event);
    // The previous run's crash, in a log file of its own described by that run's metadata.
    void logCrashEvent(std::shared_ptr<const INSEvent> event);
    void enqueueEvent(std::shared_ptr<const INSEvent> event);
    void applicationLifecycleEvent(const platform::Notification& notification);
    void kitHostSettingsDidBecomeAvailable();
    // Takes the settings: a later dictionary replaces an earlier one.
    void initializeSettingsIfNeededWithKitHostSettings(std::optional<nlohmann::json> settings);

    // --- on the event queue
    bool shouldLogEvent() const;
    bool shouldSubmitLogAtURL(const std::string& path) const;
    void rotateAndSubmitCurrentLog();
    // The log's chain: its compression and packaging as one operation, then its upload.
    // writtenContent: the log's bytes as this run wrote them, when they are at hand.
    std::vector<std::shared_ptr<platform::Operation>> operationsForUncompressedLog(
        const std::string& path, std::optional<std::string> writtenContent = std::nullopt);
    std::vector<std::shared_ptr<platform::Operation>> operationsForCompressedLog(
        const std::string& path);
    std::shared_ptr<platform::Operation> uploadOperationForFileAtURL(const std::string& path,
                                                                     const std::string& boundary);
    void cleanupAndProcessExistingFiles(std::int64_t maximumPendingSendFiles);
    void uploadAllMultipartFiles();
    void uploadMultipartFiles(const std::vector<std::string>& paths);
    void setupFlushTimer();
    void flushTimerFired();
    void removeAllLogs();

    std::string generateNewLogPath() const;
    std::string multipartMimeURLWithBoundary(const std::string& boundary) const;
    // The boundary of a package path ("<boundary>.multipartmime"); empty for any other path.
    static std::string boundaryFromURL(const std::string& path);

    const std::shared_ptr<platform::OperationQueue>& eventQueue() const { return eventQueue_; }
    const std::string& rootEventDirectory() const { return rootEventDirectory_; }
    // Read on the event queue (or once it is idle).
    std::string currentLogURL() const { return currentLogURL_; }
    const std::shared_ptr<INSSettings>& settings() const { return settings_; }
    const std::shared_ptr<INSMetadata>& metadata() const { return metadata_; }
    const std::shared_ptr<INSCrashMetadata>& previousExecutionMetadata() const {
        return previousExecutionMetadata_;
    }
    const std::shared_ptr<INSUploader>& uploader() const { return uploader_; }
    bool hasFlushTimer() const { return flushTimer_ != nullptr; }

    // --- INSUploaderDelegate (on the event queue)
    void uploaderCompletedRequest(INSUploader& uploader, const CRKURLRequest& request,
                                  const std::shared_ptr<const CRKURLResponse>& response,
                                  const std::string& uniqueName, const HSTErrorRef& error,
                                  RetryCompletion completionHandler) override;
    std::string uploaderFilePathForUniqueName(INSUploader& uploader,
                                              const std::string& uniqueName) override;
    void uploaderDidFinishUpload(INSUploader& uploader, const std::string& uniqueName,
                                 const HSTErrorRef& error) override;
    std::shared_ptr<const platform::TrustStore> uploaderPinnedRootsForSession(
        INSUploader& uploader, CRKURLSession& session) override;

private:
    void setUp(const std::optional<std::string>& betaToken);
    struct PendingEvent {
        std::shared_ptr<const INSEvent> event;
        bool crash = false;
        std::shared_ptr<INSActivity> activity;
    };
    void handOver(std::shared_ptr<const INSEvent> event, bool crash,
                  const std::string& activityName);
    void drainInbox();
    // The settings gate, the event's own validity and the sampling filter.
    bool shouldRecord(const INSEvent& event) const;
    void recordCrashEvent(const std::shared_ptr<const INSEvent>& event);
    void write(const std::shared_ptr<const INSEvent>& event,
               const INSMetadataSerializable& metadata);
    bool shouldDiscard(const INSEvent& event) const;
    void applySettings(const nlohmann::json& dictionary);
    void checkQueue(const char* method) const;

    Environment env_;
    std::string rootDirectory_;
    std::string rootEventDirectory_;
    std::shared_ptr<platform::OperationQueue> eventQueue_;
    std::vector<platform::NotificationCenter::Registration> registrations_;
    // Events handed over and not yet taken by the queue, in order.
    std::mutex inboxMutex_;
    std::vector<PendingEvent> inbox_;  // guarded by inboxMutex_
    bool drainQueued_ = false;         // guarded by inboxMutex_
    // On the event queue: the events one turn took, and their activities, empty between turns.
    // The list goes back as the inbox at the next turn with its room, so that handing an event
    // over seldom allocates.
    std::vector<PendingEvent> draining_;
    std::vector<std::shared_ptr<INSActivity>> drainedActivities_;
    // Refers back to this controller from timers and queued work; cleared by the destructor.
    std::shared_ptr<INSInsightsController*> self_;

    // On the event queue only.
    std::string currentLogURL_;
    // Writes into currentLogURL_ have been queued since it became current.
    bool currentLogHasWrites_ = false;
    std::shared_ptr<INSSettings> settings_;
    std::shared_ptr<INSMetadata> metadata_;
    std::shared_ptr<INSCrashMetadata> previousExecutionMetadata_;
    std::shared_ptr<INSEventFilter> eventFilter_;
    std::shared_ptr<INSNetworkRetryHandler> networkRetryHandler_;
    std::shared_ptr<INSUploader> uploader_;
    std::unique_ptr<INSTimer> flushTimer_;
    // Packages with an upload queued or running, from its making until its final outcome.
    std::set<std::string> queuedUploads_;
    std::shared_ptr<INSOpenLogFile> openLogFile_;
    // The compressor of every finished log, made once. The fastest level: a log is compressed
    // every few dozen events, and the default level costs half as much again for a few per
    // cent less.
    std::shared_ptr<platform::GzipWriter> gzipWriter_;
};
