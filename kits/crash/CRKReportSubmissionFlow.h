#pragma once
// What happens to the reports earlier runs left, at the next start-up: each run directory that
// holds a crash or error record is offered to the application's delegate and, when the settings
// ask for it, to the user (the send prompt, a dialog of the application reached through the
// kit's host-application interface); then it is symbolicated, packaged and uploaded by the
// reports controller. Directories without anything worth sending are removed. Half-processed
// reports are packaged and sent, unless a whole package of the same report already waits in
// prepared (the run was killed between the two steps); packages left in prepared are uploaded
// again, and those that are not whole are removed, to be made again from their report when it
// is still in processing.
//
// A failed upload is tried again after the retry interval (600 s), the package staying in
// prepared so that the next start-up finds it if this process ends first; a package the service
// refused for good is not retried. The send prompt's "always send" answer lasts for the process.
//
// Ownership: owns the reports controller and the upload client; holds the locks of the
// processing entries it took over. The prompt, delegate and timer blocks refer back weakly.
// Thread: the CRKReportSubmission calls on the start-up thread; everything after that on the
// work queue, the prompt on the main queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kits/crash/CRKSettings.h"
#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/upload/CRKNetworkClient.h"
#include "kits/crash/upload/CRKReportSubmission.h"
#include "kits/crash/upload/CRKReportsController.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"

class CRKReportSubmissionFlow final : public CRKReportSubmission,
                                      public CRKReportsControllerDelegate,
                                      public CRKNetworkClientDelegate,
                                      public std::enable_shared_from_this<CRKReportSubmissionFlow> {
public:
    enum PromptChoice : int { NotAsked = 0, DontSend = 1, Send = 2, AlwaysSend = 3 };

    struct Environment {
        std::shared_ptr<platform::OperationQueue> workQueue;
        std::shared_ptr<CRKFileManager> fileManager;
        std::function<CRKSettings()> settings;
        std::function<std::optional<std::string>()> APIKey;
        // Default: the escaped bundle identifier of the application.
        std::function<std::string()> bundleIdentifier;
        // Told of each report that needs sending, before anything else happens to it; may be
        // empty.
        std::function<void(const std::shared_ptr<CRKInternalReport>&)> reportDetected;
        // Whether the application's delegate hears of each report, and asking it.
        std::function<bool()> mustInformDelegate;
        std::function<void(const std::shared_ptr<CRKInternalReport>&,
                           std::function<void(bool submit)>)>
            informDelegate;
        // Shows the send prompt (buttons in order) and answers the index pressed, -1 when it
        // could not be shown. Default: the host application's dialog, on the main queue.
        std::function<void(const std::string& title, const std::string& message,
                           const std::vector<std::string>& buttons,
                           std::function<void(int)> completion)>
            presentPrompt;
        std::shared_ptr<platform::DispatchQueue> mainQueue;  // null: the kits' main queue
        std::function<bool()> debug;
        std::chrono::milliseconds retryInterval = std::chrono::seconds(600);
        // Told of every upload that ended, once its package has been dealt with (on the work
        // queue); may be empty.
        std::function<void(const std::string& path, const HSTErrorRef& error)> uploadFinished;
        CRKNetworkClient::Options clientOptions;
    };

    static std::shared_ptr<CRKReportSubmissionFlow> make(Environment environment);
    ~CRKReportSubmissionFlow() override;

    // --- CRKReportSubmission
    void processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) override;
    void handleExistingFilesInProcessing(const std::vector<std::string>& paths) override;
    void handleExistingFilesInPrepared(const std::vector<std::string>& paths) override;

    void processExistingActiveReportPath(const std::string& path, bool urgent);
    void handleDelegateCompletionForReport(const std::shared_ptr<CRKInternalReport>& report,
                                           bool submit);
    void displayPermissionAlertForReport(const std::shared_ptr<CRKInternalReport>& report);
    void handlePromptCompleteForReport(const std::shared_ptr<CRKInternalReport>& report,
                                       bool shouldSubmit, bool shouldMarkAlwaysSubmit);
    void retryUploadForReportAtPath(const std::string& path);

    bool needsToPrompt();
    bool canProcessUrgentReports();
    PromptChoice promptChoice() const { return promptChoice_.load(); }
    CRKReportsController& reportsController();
    // The kit's settings, read once at the first question.
    CRKSettings settings();

    // --- CRKReportsControllerDelegate
    bool reportsControllerShouldPackageReports() override;
    bool reportsControllerShouldSubmitReports() override;
    std::string reportsEndpointForReportsController() override;
    std::string bundleIdentifierForReportsController() override;
    std::optional<std::string> APIKeyForReportsController() override;
    void reportsControllerDidCompletePackageSubmission(const std::string& path,
                                                       const HSTErrorRef& error) override;
    // --- CRKNetworkClientDelegate
    void networkClientDidFinishUpload(const std::string& path, const HSTErrorRef& error) override;

private:
    explicit CRKReportSubmissionFlow(Environment environment);
    void setupAndDisplayAlert(const std::shared_ptr<CRKInternalReport>& report,
                              const std::vector<std::string>& texts);
    void removeReport(const std::shared_ptr<CRKInternalReport>& report);
    // True for a whole package in prepared (with the report it carries); a broken one (empty,
    // cut short by a full disk or a power loss, not a regular file) is removed with a log line.
    bool keepWholePackage(const std::string& path, std::string* reportIdentifier);
    bool debug() const { return env_.debug && env_.debug(); }

    Environment env_;
    std::mutex settingsMutex_;
    std::optional<CRKSettings> settings_;  // read once, guarded by settingsMutex_
    std::unique_ptr<CRKReportsController> reportsController_;
    std::atomic<PromptChoice> promptChoice_{NotAsked};
    std::vector<std::shared_ptr<platform::DirectoryLock>> processingLocks_;
    // Packages this process has already tried to send: their retry is scheduled, so the
    // leftovers of prepared that start-up lists after them are not sent a second time at once.
    std::mutex attemptedMutex_;
    std::set<std::string> attempted_;
};
