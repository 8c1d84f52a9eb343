#include "kits/analytics/INSInsightsController.h"

#include <fmt/format.h>

#include "kits/analytics/INSActivity.h"
#include "kits/analytics/INSActivityOperation.h"
#include "kits/analytics/INSCleanupFilesOperation.h"
#include "kits/analytics/INSCompressLogOperation.h"
#include "kits/analytics/INSCrashMetadata.h"
#include "kits/analytics/INSEventFilter.h"
#include "kits/analytics/INSEventLogBatch.h"
#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSLifecycleEvent.h"
#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSMetadata.h"
#include "kits/analytics/INSOpenLogFile.h"
#include "kits/analytics/INSPackageLogOperation.h"
#include "kits/analytics/INSRotateCrashMetadataOperation.h"
#include "kits/analytics/INSSettings.h"
#include "kits/analytics/INSTimer.h"
#include "kits/analytics/INSWriteEventOperation.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "kits/analytics/upload/INSUploadOperation.h"
#include "kits/analytics/upload/INSUploader.h"
#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTDataEncoding.h"
#include "kits/host/KitHost.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/UserDirectories.h"
#include "platform/runtime/DispatchQueue.h"

namespace {

using OperationList = std::vector<std::shared_ptr<platform::Operation>>;

INSLogger& logger() {
    return INSLogger::sharedLogger();
}

void fillDefaults(INSInsightsController::Environment& env) {
    if (!env.kitHostSettings) env.kitHostSettings = [] { return KitHost::sharedSDK().settings(); };
    if (!env.isFirstInstall)
        env.isFirstInstall = [] { return KitHost::sharedSDK().isFirstInstall(); };
    if (!env.makeMetadata) {
        env.makeMetadata = [](const std::optional<std::string>& betaToken) {
            return std::make_shared<INSMetadata>(KitHost::sharedSDK(), betaToken);
        };
    }
    if (!env.setAdvertisingToken) {
        env.setAdvertisingToken = [](const std::optional<std::string>& token) {
            KitHost::sharedSDK().setAdvertisingToken(token);
        };
    }
    if (!env.makeRetryHandler) {
        env.makeRetryHandler = [] {
            auto handler = std::make_shared<INSNetworkRetryHandler>();
            // The kits have no main loop of their own in every host: retries wait on a queue
            // that is always served.
            handler->setDelayQueue(platform::DispatchQueue::global());
            return handler;
        };
    }
    if (!env.notificationCenter)
        env.notificationCenter = &platform::NotificationCenter::defaultCenter();
}

// A setting that cannot be a count (a negative number) keeps the default cap.
std::uint64_t pendingCap(std::int64_t value) {
    return value < 0 ? static_cast<std::uint64_t>(INSSettings::kDefaultMaxPendingSendFiles)
                     : static_cast<std::uint64_t>(value);
}

// The steps of a finished log's chain, each run on the queue's turn together with what follows
// from its outcome: a step that made its output has its input removed at once, before the next
// step starts (on the queue, not from a completion block on another thread); after a step that
// failed, the steps that follow are cancelled so that they do not run against a missing input,
// and the input stays for a later attempt. The removal runs within the step's own queue
// operation: each operation costs its share of the queue's bookkeeping, and a log's chain is
// made every few dozen events.
//
// The operations that follow are referred to weakly: they depend on this one (and so hold it),
// and the queue holds every operation until it has run. A strong reference back would make a
// cycle that keeps the whole chain, the compressor's state included, for the life of the
// process. Each step is let go once it has run.
class GatedOperation : public platform::Operation {
public:
    void setFollowing(const OperationList& following) {
        following_.assign(following.begin(), following.end());
    }

    // An operation that will not run makes no output for the ones that follow.
    void cancel() override {
        platform::Operation::cancel();
        cancelFollowing();
    }

protected:
    // Runs step; true when it made its output (its input is then gone).
    template <typename Step>
    bool runStep(Step& step, const std::string& input) {
        step.start();
        if (step.success()) {
            platform::removeFile(input);
            return true;
        }
        cancelFollowing();
        return false;
    }

private:
    void cancelFollowing() {
        for (const auto& weak : following_) {
            if (auto operation = weak.lock()) operation->cancel();
        }
    }

    std::vector<std::weak_ptr<platform::Operation>> following_;
};

template <typename Step>
class GatedStep final : public GatedOperation {
public:
    GatedStep(std::shared_ptr<Step> step, std::string input)
        : step_(std::move(step)), input_(std::move(input)) {}

    void main() override {
        std::shared_ptr<Step> step = std::move(step_);
        runStep(*step, input_);
    }

private:
    std::shared_ptr<Step> step_;
    std::string input_;
};

template <typename Step>
std::shared_ptr<GatedStep<Step>> gated(std::shared_ptr<Step> step, std::string input) {
    return std::make_shared<GatedStep<Step>>(std::move(step), std::move(input));
}

// A log's compression and its packaging in one queue operation, each gated as above: the
// package is made from the stream the compression has just written, without reading it back,
// and the log costs one turn of the queue's machinery instead of two.
class CompressAndPackageStep final : public GatedOperation {
public:
    CompressAndPackageStep(std::shared_ptr<INSCompressLogOperation> compress,
                           std::shared_ptr<INSPackageLogOperation> package)
        : compress_(std::move(compress)), package_(std::move(package)) {}

    void main() override {
        std::shared_ptr<INSCompressLogOperation> compress = std::move(compress_);
        std::shared_ptr<INSPackageLogOperation> package = std::move(package_);
        if (!runStep(*compress, compress->uncompressedLogURL())) return;
        if (std::optional<std::string> stream = compress->takeCompressedContent()) {
            package->setCompressedContent(std::move(*stream));
        }
        runStep(*package, package->compressedLogURL());
    }

private:
    std::shared_ptr<INSCompressLogOperation> compress_;
    std::shared_ptr<INSPackageLogOperation> package_;
};

std::string errorText(const HSTErrorRef& error) {
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
           error->localizedDescription + "\"";
}

}  // namespace

std::string INSInsightsController::rootDirectory() {
    return platform::userCachesDirectory() + "/com.crashkit.data/" +
           HSTEscapedBundleIdentifier().value_or("unknown") + "/analytics/v2";
}

std::string INSInsightsController::eventDirectoryForRootDirectory(const std::string& root) {
    return root + "/events";
}

std::string INSInsightsController::crashMetadataPathForRootDirectory(const std::string& root) {
    return root + "/crash_metadata";
}

INSInsightsController::INSInsightsController(const std::optional<std::string>& betaToken)
    : INSInsightsController(betaToken, rootDirectory()) {}

INSInsightsController::INSInsightsController(const std::optional<std::string>& betaToken,
                                             std::string rootDirectory)
    : INSInsightsController(betaToken, std::move(rootDirectory), Environment{}) {}

INSInsightsController::INSInsightsController(const std::optional<std::string>& betaToken,
                                             std::string rootDirectory, Environment environment)
    : env_(std::move(environment)),
      rootDirectory_(std::move(rootDirectory)),
      rootEventDirectory_(eventDirectoryForRootDirectory(rootDirectory_)),
      eventQueue_(std::make_shared<platform::OperationQueue>(kEventQueueName)),
      self_(std::make_shared<INSInsightsController*>(this)),
      settings_(std::make_shared<INSSettings>()),
      openLogFile_(std::make_shared<INSOpenLogFile>()),
      gzipWriter_(std::make_shared<platform::GzipWriter>(platform::GzipWriter::kFastestLevel)) {
    fillDefaults(env_);
    eventQueue_->setMaxConcurrentOperationCount(1);
    eventQueue_->setQualityOfService(platform::QualityOfService::Background);

    std::weak_ptr<INSInsightsController*> weak = self_;
    for (const char* name :
         {kINSApplicationWillTerminateNotification, kINSApplicationWillResignActiveNotification,
          kINSApplicationDidBecomeActiveNotification}) {
        registrations_.push_back(env_.notificationCenter->observe(
            name, nullptr, [weak](const platform::Notification& notification) {
                if (auto self = weak.lock(); self && *self) {
                    (*self)->applicationLifecycleEvent(notification);
                }
            }));
    }
    eventQueue_->addOperation([this, betaToken] { setUp(betaToken); });
    registrations_.push_back(env_.notificationCenter->observe(
        kSettingsAvailableNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock(); self && *self) {
                (*self)->kitHostSettingsDidBecomeAvailable();
            }
        }));
    if (env_.isFirstInstall()) enqueueEvent(INSLifecycleEvent::installEvent());
    enqueueEvent(INSLifecycleEvent::appLaunchedEvent());
    initializeSettingsIfNeededWithKitHostSettings(env_.kitHostSettings());
    env_.setAdvertisingToken(INSMetadata::identifierForAdvertising());
}

INSInsightsController::~INSInsightsController() {
    registrations_.clear();
    *self_ = nullptr;
    eventQueue_->addOperation([this] { flushTimer_.reset(); });
    if (!eventQueue_->waitUntilAllOperationsAreFinished(std::chrono::seconds(10))) {
        logger().log("Event queue still busy while the controller goes away");
    }
}

void INSInsightsController::setUp(const std::optional<std::string>& betaToken) {
    std::string error;
    if (!platform::createDirectories(rootEventDirectory_, kDirectoryMode, &error)) {
        logger().log("Unable to create %s: %s", rootEventDirectory_.c_str(), error.c_str());
    }
    currentLogURL_ = generateNewLogPath();
    metadata_ = env_.makeMetadata(betaToken);
    INSRotateCrashMetadataOperation rotate(crashMetadataPathForRootDirectory(rootDirectory_),
                                           *metadata_);
    rotate.main();
    previousExecutionMetadata_ = rotate.crashMetadata();
    eventFilter_ = std::make_shared<INSEventFilter>();
    networkRetryHandler_ = env_.makeRetryHandler();
    uploader_ = std::make_shared<INSUploader>(eventQueue_, this);
    // The cap comes from the settings kept from the previous run when there are any: the
    // current ones are not known yet (and apply again when they arrive).
    cleanupAndProcessExistingFiles(INSSettings(env_.kitHostSettings()).maxPendingSendFiles());
}

std::string INSInsightsController::generateNewLogPath() const {
    return rootEventDirectory_ + "/" + HSTGenerateUUIDString() + ".log";
}

std::string INSInsightsController::multipartMimeURLWithBoundary(const std::string& boundary) const {
    return rootEventDirectory_ + "/" + boundary + ".multipartmime";
}

std::string INSInsightsController::boundaryFromURL(const std::string& path) {
    if (INSFileUtils::pathExtension(path) != kINSPackageExtension) return {};
    return INSFileUtils::baseName(path);
}

// --- events

void INSInsightsController::logEvent(std::shared_ptr<const INSEvent> event) {
    if (!event) return;
    // The description is made only when it will be printed: this runs on the caller's thread.
    if (logger().debugMode()) {
        logger().log("Logging Insights event: %s", event->description().c_str());
    }
    enqueueEvent(std::move(event));
}

void INSInsightsController::enqueueEvent(std::shared_ptr<const INSEvent> event) {
    if (!event) return;
    // The activity's name is made once, not at every event.
    static const std::string activityName("io.insights.RecordEvent");
    handOver(std::move(event), false, activityName);
}

void INSInsightsController::logCrashEvent(std::shared_ptr<const INSEvent> event) {
    if (!event) return;
    static const std::string activityName("io.insights.RecordCrashEvent");
    handOver(std::move(event), true, activityName);
}

void INSInsightsController::handOver(std::shared_ptr<const INSEvent> event, bool crash,
                                     const std::string& activityName) {
    // The activity holds from the hand-over until the event's line is written. It is the
    // activity alone, not an operation around it: the queue's turn ends it directly.
    std::shared_ptr<INSActivity> activity =
        INSActivity::beginActivity(activityName, kRecordEventActivityOptions);
    bool queueDrain = false;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.push_back({std::move(event), crash, std::move(activity)});
        queueDrain = !drainQueued_;
        drainQueued_ = true;
    }
    // One queue turn takes every event handed over until it runs, in order: a burst of events
    // costs one hand-over to the queue's thread, not one per event.
    if (queueDrain) eventQueue_->addOperation([this] { drainInbox(); });
}

void INSInsightsController::drainInbox() {
    std::vector<PendingEvent>& events = draining_;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        events.swap(inbox_);
        drainQueued_ = false;
    }
    // The events this turn takes for one log go out with one write; each activity ends once its
    // event's line is on disk (or refused).
    std::optional<INSEventLogBatch> batch;
    std::vector<std::shared_ptr<INSActivity>>& written = drainedActivities_;
    auto writeBatch = [&] {
        if (batch && !batch->empty()) {
            batch->write();
            currentLogHasWrites_ = true;
        }
        batch.reset();
        for (const auto& activity : written) activity->end();
        written.clear();
    };
    for (PendingEvent& pending : events) {
        if (pending.crash) {
            writeBatch();
            recordCrashEvent(pending.event);
            pending.activity->end();
            continue;
        }
        written.push_back(std::move(pending.activity));
        if (!shouldRecord(*pending.event)) continue;
        if (!batch) {
            // A log no line was written to since it became current has a name this run made
            // up: it is not on disk yet, and nothing needs to look.
            batch.emplace(*openLogFile_, currentLogURL_, *metadata_, !currentLogHasWrites_);
        }
        // The size before this event's line: the event that finds the log over the limit is its
        // last one.
        const bool full =
            static_cast<std::int64_t>(batch->size()) > settings_->maximumPayloadSize();
        // A line that cannot be made (a payload the serialiser refuses) is left out, silently, as a
        // single event's write leaves it out.
        batch->add(*pending.event);
        if (full || pending.event->triggersFlush()) {
            writeBatch();
            rotateAndSubmitCurrentLog();
        }
    }
    writeBatch();
    events.clear();
}

void INSInsightsController::applicationLifecycleEvent(const platform::Notification& notification) {
    enqueueEvent(INSLifecycleEvent::eventWithNotification(notification));
}

bool INSInsightsController::shouldLogEvent() const {
    return !settings_->valid() || settings_->shouldCollectAnalytics();
}

bool INSInsightsController::shouldSubmitLogAtURL(const std::string& path) const {
    // The open log's length is known without asking the disk.
    const std::optional<std::uint64_t> known = openLogFile_->sizeOf(path);
    const std::uint64_t size = known ? *known : INSFileUtils::fileSizeAtURL(path);
    return static_cast<std::int64_t>(size) > settings_->maximumPayloadSize();
}

bool INSInsightsController::shouldDiscard(const INSEvent& event) const {
    const bool discard = eventFilter_->shouldDiscardEvent(
        &event, metadata_->betaToken(), metadata_->installationId(), settings_->samplingRate());
    if (discard) {
        logger().log("Application is enabled for sampling, skipping %s",
                     event.description().c_str());
    }
    return discard;
}

void INSInsightsController::write(const std::shared_ptr<const INSEvent>& event,
                                  const INSMetadataSerializable& metadata) {
    // Written here, on the queue's turn: the log's descriptor stays open between its events.
    INSWriteEventOperation operation(event, metadata, currentLogURL_, openLogFile_);
    operation.start();
    currentLogHasWrites_ = true;
}

bool INSInsightsController::shouldRecord(const INSEvent& event) const {
    if (!shouldLogEvent()) return false;
    // An event its maker refused (logged then) never becomes a line the service cannot read.
    if (!event.isValid()) return false;
    return !shouldDiscard(event);
}

void INSInsightsController::recordCrashEvent(const std::shared_ptr<const INSEvent>& event) {
    logger().log("Attempting to log %s", event->name().c_str());
    if (!shouldLogEvent()) return;
    if (shouldDiscard(*event)) return;
    // The crash event starts a file of its own, whose first line describes the crashed session:
    // a current log that exists or was written to is rotated first.
    if (currentLogHasWrites_ || platform::pathExists(currentLogURL_)) rotateAndSubmitCurrentLog();
    write(event, *previousExecutionMetadata_);
    rotateAndSubmitCurrentLog();
}

// --- rotation and the pipeline

void INSInsightsController::rotateAndSubmitCurrentLog() {
    std::shared_ptr<platform::Operation> activity =
        INSActivityOperation::operationByStartingActivityName("io.insights.RotateAndSubmit",
                                                              kRotateActivityOptions);
    const std::string finished = currentLogURL_;
    currentLogURL_ = generateNewLogPath();
    currentLogHasWrites_ = false;
    // The finished log is complete: its lines were written before the rotation (on this queue).
    // Its descriptor is closed here, so nothing stays open on a file being removed, and what was
    // written to it goes to its compression.
    OperationList operations =
        operationsForUncompressedLog(finished, openLogFile_->finish(finished));
    for (const auto& operation : operations) activity->addDependency(operation);
    for (const auto& operation : operations) eventQueue_->addOperation(operation);
    eventQueue_->addOperation(activity);
}

OperationList INSInsightsController::operationsForUncompressedLog(
    const std::string& path, std::optional<std::string> writtenContent) {
    const std::string extension = INSFileUtils::pathExtension(path);
    if (extension != "log") {
        logger().log("Error: attempted to submit file with invalid extension %s, should be %s",
                     extension.c_str(), "log");
    }
    const std::string compressedPath = INSFileUtils::replacingPathExtension(path, "gz");
    const std::string boundary = HSTMultipartMimeStreamEncoder::generateBoundary();
    const std::string packagePath = multipartMimeURLWithBoundary(boundary);

    // Only a log whose compressed copy exists may go, and only a compressed log that is packaged.
    auto compressAndPackage = std::make_shared<CompressAndPackageStep>(
        std::make_shared<INSCompressLogOperation>(path, compressedPath, gzipWriter_,
                                                  std::move(writtenContent)),
        std::make_shared<INSPackageLogOperation>(compressedPath, packagePath, boundary));
    std::shared_ptr<platform::Operation> upload =
        uploadOperationForFileAtURL(packagePath, boundary);
    compressAndPackage->setFollowing({upload});
    upload->addDependency(compressAndPackage);
    return {compressAndPackage, upload};
}

OperationList INSInsightsController::operationsForCompressedLog(const std::string& path) {
    const std::string extension = INSFileUtils::pathExtension(path);
    if (extension != "gz") {
        logger().log("Error: attempted to submit file with invalid extension %s, should be %s",
                     extension.c_str(), "gz");
    }
    const std::string boundary = HSTMultipartMimeStreamEncoder::generateBoundary();
    const std::string packagePath = multipartMimeURLWithBoundary(boundary);
    auto package =
        gated(std::make_shared<INSPackageLogOperation>(path, packagePath, boundary), path);
    std::shared_ptr<platform::Operation> upload =
        uploadOperationForFileAtURL(packagePath, boundary);
    package->setFollowing({upload});
    upload->addDependency(package);
    return {package, upload};
}

std::shared_ptr<platform::Operation> INSInsightsController::uploadOperationForFileAtURL(
    const std::string& path, const std::string& boundary) {
    auto upload = std::make_shared<INSUploadOperation>(uploader_, settings_->insightsURL(),
                                                       metadata_->APIKey().value_or(std::string()),
                                                       path, boundary);
    // Without settings there is nowhere to send it: the package waits on disk.
    if (!settings_->valid()) {
        upload->cancel();
    } else {
        queuedUploads_.insert(path);
    }
    return upload;
}

void INSInsightsController::cleanupAndProcessExistingFiles(std::int64_t maximumPendingSendFiles) {
    auto cleanup = std::make_shared<INSCleanupFilesOperation>(rootEventDirectory_,
                                                              pendingCap(maximumPendingSendFiles));
    cleanup->setSuccessBlock([this](const INSCleanupFilesOperation::FileSet& logs,
                                    const INSCleanupFilesOperation::FileSet& compressed,
                                    const INSCleanupFilesOperation::FileSet& packages) {
        for (const std::string& log : logs) {
            // The log this run is writing is not a leftover.
            if (log == currentLogURL_) continue;
            eventQueue_->addOperations(operationsForUncompressedLog(log), false);
        }
        for (const std::string& gz : compressed) {
            eventQueue_->addOperations(operationsForCompressedLog(gz), false);
        }
        std::vector<std::string> waiting(packages.begin(), packages.end());
        uploader_->attemptToReconnectBackgroundSessionWithCompletionBlock(
            [this, waiting] { uploadMultipartFiles(waiting); });
    });
    // Run now, on the queue's turn that asked for it: before any event of this run is written.
    cleanup->start();
}

void INSInsightsController::uploadAllMultipartFiles() {
    const auto packages =
        INSFileUtils::filesWithExtension(kINSPackageExtension, rootEventDirectory_);
    // The cap of the settings now in force: more waiting packages than it allows lose the oldest.
    std::vector<std::string> kept = INSCleanupFilesOperation::URLsByRemovingOldFiles(
        std::vector<std::string>(packages.begin(), packages.end()),
        pendingCap(settings_->maxPendingSendFiles()));
    uploadMultipartFiles(kept);
}

void INSInsightsController::uploadMultipartFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // Start-up finds the waiting packages twice (the clean-up, and the settings when they
        // arrive), and a package made by this run is found by both while its own upload waits:
        // each goes out from the one upload already queued for it.
        if (queuedUploads_.count(path) != 0) continue;
        eventQueue_->addOperation(uploadOperationForFileAtURL(path, boundaryFromURL(path)));
    }
}

// --- settings

void INSInsightsController::kitHostSettingsDidBecomeAvailable() {
    initializeSettingsIfNeededWithKitHostSettings(env_.kitHostSettings());
}

void INSInsightsController::initializeSettingsIfNeededWithKitHostSettings(
    std::optional<nlohmann::json> settings) {
    if (!settings) return;
    eventQueue_->addOperation(
        [this, dictionary = std::move(*settings)] { applySettings(dictionary); });
}

void INSInsightsController::applySettings(const nlohmann::json& dictionary) {
    // A fresh download replaces what the previous run left; the same settings again change
    // nothing.
    if (settings_->valid() && settings_->settingsDictionary() == dictionary) return;
    settings_ = std::make_shared<INSSettings>(dictionary);
    if (settings_->shouldCollectAnalytics()) {
        const nlohmann::json* analytics = dictionary.is_object() && dictionary.contains("analytics")
                                              ? &dictionary["analytics"]
                                              : nullptr;
        logger().log("Insights enabled with settings: %s",
                     analytics ? analytics->dump().c_str() : "(null)");
        logger().log("Logging events to %s", rootEventDirectory_.c_str());
        setupFlushTimer();
        uploader_->setDefaultUploadTimeout(settings_->defaultUploadTimeout());
        uploader_->setLowPowerUploadTimeout(settings_->lowPowerUploadTimeout());
        uploadAllMultipartFiles();
    } else {
        logger().log("Insights is disabled. Cleaning up.");
        flushTimer_.reset();
        removeAllLogs();
    }
}

void INSInsightsController::removeAllLogs() {
    for (const std::string& path : INSFileUtils::allFilesInDirectory(rootEventDirectory_)) {
        platform::removePath(path);
    }
    openLogFile_->close();
    currentLogHasWrites_ = false;
}

void INSInsightsController::checkQueue(const char* method) const {
    platform::OperationQueue* current = platform::OperationQueue::current();
    if (current != eventQueue_.get()) {
        logger().log("queuing bug in %s: %s != %s", method, eventQueue_->name().c_str(),
                     current ? current->name().c_str() : "(null)");
    }
}

void INSInsightsController::setupFlushTimer() {
    checkQueue("-[INSInsightsController setupFlushTimer]");
    const double interval = settings_->flushInterval();
    if (interval <= 0) {
        flushTimer_.reset();
        return;
    }
    std::weak_ptr<INSInsightsController*> weak = self_;
    flushTimer_ = std::make_unique<INSTimer>(interval, eventQueue_, kFlushTimerIdentifier, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->flushTimerFired();
    });
}

void INSInsightsController::flushTimerFired() {
    checkQueue("-[INSInsightsController flushTimerFired]");
    if (settings_->flushInterval() <= 0) {
        flushTimer_.reset();
        return;
    }
    if (shouldSubmitLogAtURL(currentLogURL_)) rotateAndSubmitCurrentLog();
}

// --- uploader delegate

void INSInsightsController::uploaderCompletedRequest(
    INSUploader&, const CRKURLRequest& request,
    const std::shared_ptr<const CRKURLResponse>& response, const std::string& uniqueName,
    const HSTErrorRef& error, RetryCompletion completionHandler) {
    const bool failed = error != nullptr;
    if (failed) {
        logger().log("Error transmitting '%s': %s", uniqueName.c_str(), errorText(error).c_str());
    }
    networkRetryHandler_->handleCompletedRequest(
        request, response.get(), uniqueName, error,
        [uniqueName, completionHandler = std::move(completionHandler)](
            bool retry, const HSTErrorRef& handlerError) {
            if (retry) logger().log("Scheduling retry for '%s'.", uniqueName.c_str());
            completionHandler(retry, handlerError);
        });
}

std::string INSInsightsController::uploaderFilePathForUniqueName(INSUploader&,
                                                                 const std::string& uniqueName) {
    return multipartMimeURLWithBoundary(uniqueName);
}

void INSInsightsController::uploaderDidFinishUpload(INSUploader& uploader,
                                                    const std::string& uniqueName,
                                                    const HSTErrorRef& error) {
    if (error) {
        logger().log("Failed to upload '%s': %s", uniqueName.c_str(), errorText(error).c_str());
    }
    logger().log("Finished transmission of '%s'.", uniqueName.c_str());
    const std::string path = uploaderFilePathForUniqueName(uploader, uniqueName);
    queuedUploads_.erase(path);
    // A package goes once the service has it (or when it holds nothing to send), and when the
    // service refused it for good: sent again, it would get the same answer at every start. A
    // package that failed for a passing reason waits for the next attempt, at the latest the next
    // run's start-up.
    if (!error || (error->domain == kHSTNetworkErrorDomain &&
                   error->code == ins_uploader_error::kEmptyPackage)) {
        platform::removeFile(path);
    } else if (HSTNetworkResponseHandler::isRefusedForGood(error)) {
        HSTConsoleLog(
            fmt::format("[Insights] The events service refused '{}' (status {}); removing it",
                        uniqueName, *HSTNetworkResponseHandler::statusOfError(error)));
        platform::removeFile(path);
    }
}

std::shared_ptr<const platform::TrustStore> INSInsightsController::uploaderPinnedRootsForSession(
    INSUploader&, CRKURLSession& session) {
    return networkRetryHandler_->pinnedRootsForSession(session);
}
