/*
 * Decides what happens to each report left by earlier runs and drives its packaging and upload.
 * Active reports pass through the delegate, then the user prompt, then the reports controller.
 * Leftovers in processing are locked and packaged again, unless a whole package for them already
 * sits in prepared. Packages in prepared are inspected and uploaded. Most steps hop onto the work
 * queue and prompts onto the main queue; each hop holds only a weak reference, so a destroyed flow
 * drops its queued work. promptChoice_ carries the user's answer across reports, and attempted_
 * keeps the prepared scan off packages already tried.
 */
#include "kits/crash/CRKReportSubmissionFlow.h"

#include <fmt/format.h>

#include "kits/crash/CRKApplication.h"
#include "kits/crash/CrashKitHostApplication.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/upload/CRKPackageReportOperation.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTError.h"
#include "platform/os/Files.h"

// The flow is owned by a shared_ptr from the start, because later steps rely on weak_from_this.
// The client and the controller get the raw flow pointer as their delegate; the flow owns the
// controller, and the controller takes the client.
std::shared_ptr<CRKReportSubmissionFlow> CRKReportSubmissionFlow::make(Environment environment) {
    auto flow = std::shared_ptr<CRKReportSubmissionFlow>(
        new CRKReportSubmissionFlow(std::move(environment)));
    // Made now: the start-up thread (urgent reports) and the work queue both use it.
    auto client = CRKNetworkClient::make(flow->env_.workQueue, flow->env_.fileManager, flow.get(),
                                         flow->env_.clientOptions);
    flow->reportsController_ = std::make_unique<CRKReportsController>(flow.get(), std::move(client),
                                                                      flow->env_.fileManager);
    return flow;
}

// Fills four hooks when they are empty: the main queue; the bundle identifier (escaped, or empty
// when there is none); a delegate check that answers false; and a prompt that answers -1 when
// there is no host application.
CRKReportSubmissionFlow::CRKReportSubmissionFlow(Environment environment)
    : env_(std::move(environment)) {
    if (!env_.mainQueue) env_.mainQueue = platform::DispatchQueue::main();
    if (!env_.bundleIdentifier) {
        env_.bundleIdentifier = [] {
            return CRKApplicationEscapedBundleIdentifier().value_or(std::string());
        };
    }
    if (!env_.mustInformDelegate) env_.mustInformDelegate = [] { return false; };
    if (!env_.presentPrompt) {
        env_.presentPrompt = [](const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons,
                                std::function<void(int)> completion) {
            CrashKitHostApplication* application = CRKApplicationSharedInstance();
            if (!application) {
                completion(-1);
                return;
            }
            application->presentPrompt(title, message, buttons, std::move(completion));
        };
    }
}

CRKReportSubmissionFlow::~CRKReportSubmissionFlow() = default;

// Reads the settings once, on first use, and keeps that copy, so later changes behind
// env_.settings are not seen. Without a settings hook it uses CRKSettings(std::nullopt).
CRKSettings CRKReportSubmissionFlow::settings() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!settings_) settings_.emplace(env_.settings ? env_.settings() : CRKSettings(std::nullopt));
    return *settings_;
}

bool CRKReportSubmissionFlow::reportsControllerShouldPackageReports() {
    return settings().shouldPackageReports();
}

bool CRKReportSubmissionFlow::reportsControllerShouldSubmitReports() {
    return settings().shouldSubmitReports();
}

std::string CRKReportSubmissionFlow::reportsEndpointForReportsController() {
    return settings().reportsEndpoint();
}

std::string CRKReportSubmissionFlow::bundleIdentifierForReportsController() {
    return env_.bundleIdentifier();
}

std::optional<std::string> CRKReportSubmissionFlow::APIKeyForReportsController() {
    return env_.APIKey ? env_.APIKey() : std::nullopt;
}

CRKReportsController& CRKReportSubmissionFlow::reportsController() {
    return *reportsController_;
}

// Even a stored DontSend counts as needing a prompt while prompting is enabled.
// setupAndDisplayAlert then refuses the report without showing a dialog.
bool CRKReportSubmissionFlow::needsToPrompt() {
    const PromptChoice choice = promptChoice_.load();
    return choice != Send && choice != AlwaysSend && settings().userPromptEnabled();
}

// An urgent report goes straight through only when the settings allow it and neither the user nor
// the delegate has to be asked first.
bool CRKReportSubmissionFlow::canProcessUrgentReports() {
    return settings().canProcessUrgentReports() && !needsToPrompt() && !env_.mustInformDelegate();
}

void CRKReportSubmissionFlow::processExistingReportPaths(const std::vector<std::string>& paths,
                                                         bool urgent) {
    for (const std::string& path : paths) processExistingActiveReportPath(path, urgent);
}

// A report that cannot be opened, or needs no submission, has its directory removed on the work
// queue. Otherwise reportDetected sees it first. An urgent one may then go to the controller at
// once, from the calling thread. Any other waits for the delegate's answer, or is accepted at once
// when no delegate has to be asked.
void CRKReportSubmissionFlow::processExistingActiveReportPath(const std::string& path,
                                                              bool urgent) {
    auto report = CRKInternalReport::reportWithPath(path);
    // A run that died before its metadata was written still has its directory name, the run's
    // execution identifier: a crash it recorded is still worth sending under that name.
    if (!report) {
        auto named =
            CRKInternalReport::reportWithPath(path, CRKFileManager::lastPathComponent(path));
        // The name-based fallback is kept only when it holds a crash; any other report without
        // metadata falls through to removal.
        if (named && named->isCrash()) report = named;
    }
    if (!report || !report->needsToBeSubmitted()) {
        auto fileManager = env_.fileManager;
        env_.workQueue->addOperation([fileManager, path] { fileManager->removeItemAtPath(path); });
        return;
    }
    if (env_.reportDetected) env_.reportDetected(report);
    if (urgent && canProcessUrgentReports()) {
        reportsController().prepareAndSubmitReport(report, true, true);
        return;
    }
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    // The delegate may call this later; the weak capture makes it do nothing once the flow is
    // gone.
    auto completion = [weak, report](bool submit) {
        if (auto self = weak.lock()) self->handleDelegateCompletionForReport(report, submit);
    };
    if (env_.mustInformDelegate() && env_.informDelegate) {
        env_.informDelegate(report, completion);
    } else {
        completion(true);
    }
}

void CRKReportSubmissionFlow::handleDelegateCompletionForReport(
    const std::shared_ptr<CRKInternalReport>& report, bool submit) {
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    // A refusal removes the report. An acceptance goes to the user prompt when one is needed, and
    // otherwise straight to the controller.
    env_.workQueue->addOperation([weak, report, submit] {
        auto self = weak.lock();
        if (!self) return;
        if (!submit) {
            if (self->debug()) {
                HSTConsoleLog("[CrashKit:Crash] Removing report at request of delegate");
            }
            self->removeReport(report);
        } else if (self->needsToPrompt()) {
            self->displayPermissionAlertForReport(report);
        } else {
            self->reportsController().prepareAndSubmitReport(report, false, true);
        }
    });
}

void CRKReportSubmissionFlow::displayPermissionAlertForReport(
    const std::shared_ptr<CRKInternalReport>& report) {
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    // In an extension no dialog is shown: the report goes to the controller on the work queue.
    if (CRKApplicationIsExtension()) {
        env_.workQueue->addOperation([weak, report] {
            if (auto self = weak.lock()) {
                self->reportsController().prepareAndSubmitReport(report, false, true);
            }
        });
        return;
    }
    // The texts are read from the settings on the calling thread and copied in a fixed order:
    // title, message, cancel, send, always-send. setupAndDisplayAlert indexes them by that order.
    const CRKSettings current = settings();
    std::vector<std::string> texts = {
        current.interactivePromptTitle(), current.interactivePromptMessage(),
        current.interactivePromptCancelTitle(), current.interactivePromptSendTitle(),
        current.interactivePromptAlwaysSendTitle()};
    if (debug()) HSTConsoleLog("[CrashKit:Crash] Displaying permission alert");
    env_.mainQueue->async([weak, report, texts] {
        if (auto self = weak.lock()) self->setupAndDisplayAlert(report, texts);
    });
}

void CRKReportSubmissionFlow::setupAndDisplayAlert(const std::shared_ptr<CRKInternalReport>& report,
                                                   const std::vector<std::string>& texts) {
    // An answer given to an earlier prompt decides this report too, and stands as it was given:
    // a report sent on the strength of "always send" leaves "always send" stored.
    const PromptChoice choice = promptChoice_.load();
    if (choice == Send || choice == AlwaysSend) {
        handlePromptCompleteForReport(report, true, choice == AlwaysSend);
        return;
    }
    if (choice == DontSend) {
        handlePromptCompleteForReport(report, false, false);
        return;
    }
    // Send, then "always send" when there is such a text, then cancel.
    std::vector<std::string> buttons = {texts[3]};
    const bool threeButtons = !texts[4].empty();
    if (threeButtons) buttons.push_back(texts[4]);
    buttons.push_back(texts[2]);
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    env_.presentPrompt(texts[0], texts[1], buttons, [weak, report, threeButtons](int button) {
        auto self = weak.lock();
        if (!self) return;
        if (button < 0) {
            // No dialog could be shown: nobody refused, so the report waits for the next launch.
            HSTConsoleLog("[CrashKit:Crash] The send prompt could not be shown; keeping report " +
                          report->identifier());
            return;
        }
        // Button indices follow the order built above. With three buttons, 0 is send, 1 is
        // always-send and 2 is cancel; with two, 0 is send and 1 is cancel. So index 1 means
        // always-send only in the three-button case.
        const int cancel = threeButtons ? 2 : 1;
        self->handlePromptCompleteForReport(report, button != cancel, threeButtons && button == 1);
    });
}

// Runs on the work queue. A refusal stores DontSend and removes the report, so later reports in
// this run are refused without a dialog. An acceptance hands the report to the controller, then
// stores Send or AlwaysSend, so later reports skip the dialog.
void CRKReportSubmissionFlow::handlePromptCompleteForReport(
    const std::shared_ptr<CRKInternalReport>& report, bool shouldSubmit,
    bool shouldMarkAlwaysSubmit) {
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    env_.workQueue->addOperation([weak, report, shouldSubmit, shouldMarkAlwaysSubmit] {
        auto self = weak.lock();
        if (!self) return;
        if (!shouldSubmit) {
            self->promptChoice_ = DontSend;
            if (self->debug()) HSTConsoleLog("[CrashKit:Crash] Removing report at request of user");
            self->removeReport(report);
            return;
        }
        self->reportsController().prepareAndSubmitReport(report, false, true);
        self->promptChoice_ = shouldMarkAlwaysSubmit ? AlwaysSend : Send;
    });
}

void CRKReportSubmissionFlow::removeReport(const std::shared_ptr<CRKInternalReport>& report) {
    env_.fileManager->removeItemAtPath(report->path());
}

void CRKReportSubmissionFlow::handleExistingFilesInProcessing(
    const std::vector<std::string>& paths) {
    // A path whose lock cannot be taken is skipped. The locks taken stay in processingLocks_ for
    // the flow's lifetime, so they still hold while the queued step works on those paths.
    std::vector<std::string> taken;
    for (const std::string& path : paths) {
        // Another instance starting at the same moment may take the same leftovers.
        auto lock = platform::DirectoryLock::tryLock(path);
        if (!lock) continue;
        processingLocks_.push_back(std::move(lock));
        taken.push_back(path);
    }
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    env_.workQueue->addOperation([weak, taken] {
        auto self = weak.lock();
        if (!self) return;
        // A run killed after its package reached prepared, before its processing directory
        // went, left both: the package is sent as it is, the directory is not packaged again.
        std::set<std::string> packaged;
        for (const std::string& package : self->env_.fileManager->preparedPathContents()) {
            std::string identifier;
            // Only whole packages with a non-empty report identifier count. While scanning,
            // keepWholePackage also removes broken packages.
            if (self->keepWholePackage(package, &identifier) && !identifier.empty()) {
                packaged.insert(identifier);
            }
        }
        for (const std::string& path : taken) {
            // Partial package files from an interrupted attempt are cleared before the report is
            // opened. A directory that cannot be opened even under its own name is left in place.
            CRKPackageReportOperation::removeLeftoverPartials(path);
            auto report = CRKInternalReport::reportWithPath(path);
            if (!report)
                report = CRKInternalReport::reportWithPath(path,
                                                           CRKFileManager::lastPathComponent(path));
            if (!report) continue;
            if (packaged.count(report->identifier()) != 0) {
                HSTConsoleLog(fmt::format(
                    "[CrashKit:Crash:Reports] Report '{}' is packaged already; removing {}",
                    report->identifier(), path));
                self->env_.fileManager->removeItemAtPath(path);
                continue;
            }
            self->reportsController().prepareAndSubmitReport(report, false, false);
        }
    });
}

// There are three outcomes. A whole package answers true and hands back its report identifier. A
// broken one is logged and removed. Any other state answers false and leaves the file where it is.
bool CRKReportSubmissionFlow::keepWholePackage(const std::string& path,
                                               std::string* reportIdentifier) {
    const auto inspection = CRKPackageReportOperation::inspectPackage(path);
    using State = CRKPackageReportOperation::Inspection::State;
    if (inspection.state == State::Whole) {
        if (reportIdentifier) *reportIdentifier = inspection.reportIdentifier;
        return true;
    }
    if (inspection.state == State::Broken) {
        // Its report, when it is still in processing, is packaged again from there.
        HSTConsoleLog(fmt::format("[CrashKit:Crash:Reports] Removing package {}: {}", path,
                                  inspection.problem));
        env_.fileManager->removeItemAtPath(path);
    }
    return false;
}

void CRKReportSubmissionFlow::handleExistingFilesInPrepared(const std::vector<std::string>& paths) {
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    env_.workQueue->addOperation([weak, paths] {
        auto self = weak.lock();
        if (!self) return;
        // Packages already tried in this run are skipped, leaving them to
        // retryUploadForReportAtPath; the mutex is held only for the lookup.
        for (const std::string& path : paths) {
            {
                std::lock_guard<std::mutex> lock(self->attemptedMutex_);
                if (self->attempted_.count(path) != 0) continue;
            }
            if (self->keepWholePackage(path, nullptr)) {
                self->reportsController().uploadPackagedReportAtPath(path, false);
            }
        }
    });
}

void CRKReportSubmissionFlow::networkClientDidFinishUpload(const std::string& path,
                                                           const HSTErrorRef& error) {
    reportsController().reportUploadAtPath(path, error);
}

// Each finished attempt, success or failure, marks its path as attempted before the hook and the
// logging run. A failure that is not judged permanent schedules one retry after
// env_.retryInterval.
void CRKReportSubmissionFlow::reportsControllerDidCompletePackageSubmission(
    const std::string& path, const HSTErrorRef& error) {
    {
        std::lock_guard<std::mutex> lock(attemptedMutex_);
        attempted_.insert(path);
    }
    if (env_.uploadFinished) env_.uploadFinished(path, error);
    if (!error) {
        if (debug()) HSTConsoleLog("[CrashKit:Crash] report submission successful");
        return;
    }
    if (debug()) {
        HSTConsoleLog("[CrashKit:Crash] report submission failed with error " +
                      HSTErrorShortDescription(error));
    }
    CRKSDKFileLog(CRKLogLevelWarn, "WARN  [%s:%d] Error: failed to submit report '%s'",
                  "-[CRKCrashReportingController reportsController:didCompletePackageSubmission:"
                  "error:]",
                  __LINE__, HSTErrorShortDescription(error).c_str());
    // The package is gone when the service refused it for good: nothing to try again.
    if (CRKNetworkClient::isPermanentFailure(error)) return;
    retryUploadForReportAtPath(path);
}

void CRKReportSubmissionFlow::retryUploadForReportAtPath(const std::string& path) {
    std::weak_ptr<CRKReportSubmissionFlow> weak = weak_from_this();
    auto queue = env_.workQueue;
    // The delay runs on the global queue, and only after it is the upload queued on the work
    // queue, so the work queue is not occupied while waiting. The queue is captured strongly and
    // the flow weakly.
    platform::DispatchQueue::global()->after(env_.retryInterval, [weak, queue, path] {
        queue->addOperation([weak, path] {
            auto self = weak.lock();
            if (!self) return;
            if (self->debug()) HSTConsoleLog("[CrashKit:Crash] re-attempting report submission");
            self->reportsController().uploadPackagedReportAtPath(path, false);
        });
    });
}
