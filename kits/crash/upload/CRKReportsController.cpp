/*
 * Carries one report to the upload client. prepareAndSubmitReport optionally moves the report into
 * processing and symbolicates it, packages it, deletes the report directory and passes the package
 * on. The submit path checks the delegate's switch and the file's size, builds a POST with the
 * common headers, and sets the boundary from the package name and the length. reportUploadAtPath
 * handles each completion, removing the package after success or a permanent refusal, then telling
 * the delegate.
 */
#include "kits/crash/upload/CRKReportsController.h"

#include <fmt/format.h>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKProcessReportOperation.h"
#include "kits/crash/upload/CRKKitVersion.h"
#include "kits/crash/upload/CRKPackageReportOperation.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "kits/host/network/HSTNetworkOperation.h"
#include "kits/host/network/HSTSDKConstants.h"

namespace {

// Cuts at the last dot: "B.multipartmime" gives B, the boundary the body was written with. A name
// without a dot comes back whole.
std::string withoutExtension(const std::string& name) {
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

CRKReportsController::CRKReportsController(CRKReportsControllerDelegate* delegate,
                                           std::shared_ptr<CRKNetworkClient> client,
                                           std::shared_ptr<CRKFileManager> fileManager)
    : delegate_(delegate), client_(std::move(client)), fileManager_(std::move(fileManager)) {}

bool CRKReportsController::prepareAndSubmitReport(const std::shared_ptr<CRKInternalReport>& report,
                                                  bool urgent, bool withProcessing) {
    if (!report) return false;
    if (withProcessing) {
        // The report's path is rewritten only after the move succeeds. A failed move stops
        // everything before processing.
        if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
            HSTConsoleLog("[CrashKit:Crash:Reports] Unable to move report for processing");
            return false;
        }
        report->setPath(fileManager_->processingPath() + "/" + report->directoryName());
        // Processing runs to its end on this thread before packaging starts.
        CRKProcessReportOperation(report, std::make_shared<CRKSymbolResolver>()).start();
    }
    // Checked after processing, so with packaging off a processed report stays in processing.
    if (!delegate_->reportsControllerShouldPackageReports()) {
        HSTConsoleLog("[CrashKit:Crash:Reports] Report packaging disabled");
        return false;
    }
    CRKPackageReportOperation package(report, fileManager_);
    package.start();
    // Without a package the report directory is kept for a later attempt.
    if (!package.finalPath()) {
        HSTConsoleLog("[CrashKit:Crash:Reports] Unable to package report");
        return false;
    }
    // A failed removal is only logged; the package exists, so the upload still goes ahead.
    if (!fileManager_->removeItemAtPath(report->path())) {
        HSTConsoleLog("[CrashKit:Crash:Reports] Unable to remove a processing item");
    }
    HSTConsoleLog(
        fmt::format("[CrashKit:Crash:Reports] Packaged report with id '{}' for submission",
                    report->identifier()));
    // urgent is passed on as the synchronously flag of the submission.
    return uploadPackagedReportAtPath(*package.finalPath(), urgent);
}

bool CRKReportsController::uploadPackagedReportAtPath(const std::string& path, bool urgent) {
    if (!delegate_->reportsControllerShouldSubmitReports()) {
        HSTConsoleLog("[CrashKit:Crash:Reports] Submission disabled");
        return false;
    }
    HSTConsoleDebugLog(
        fmt::format("[CrashKit:Crash:Reports] Submitting report{}", urgent ? " as urgent" : ""));
    return submitPackageMultipartMimeAtPath(path, urgent);
}

bool CRKReportsController::submitPackageMultipartMimeAtPath(const std::string& path,
                                                            bool synchronously) {
    HSTConsoleDebugLog(fmt::format("[CrashKit:Crash:Reports] Submitting {} {}",
                                   synchronously ? "sync" : "async", path));
    const auto size = fileManager_->fileSizeAtPath(path);
    // A missing or zero-length file is treated as already sent, and no upload starts.
    if (!size || *size == 0) {
        HSTConsoleDebugLog("[CrashKit:Crash:Reports] Already-submitted report being ignored");
        return false;
    }
    // Asynchronous sends, or clients with background requests, get 10 s. A synchronous send
    // without them gets 2 s, as for urgent=true with no background support.
    const double timeout = !synchronously || client_->supportsBackgroundRequests() ? 10.0 : 2.0;
    CRKURLRequest request = mutableRequestWithURL(reportURL(), timeout);
    request.httpMethod = "POST";
    // fillInRequest reads the size again for Content-Length; if it cannot, no upload starts.
    if (!fillInRequest(request, path)) return false;
    client_->startUploadRequest(request, path, synchronously);
    return true;
}

bool CRKReportsController::fillInRequest(CRKURLRequest& request, const std::string& path) const {
    // The header's boundary must match the one inside the body, so it comes from the file name:
    // /prepared/B.multipartmime gives B.
    request.setValue(HSTMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
                         withoutExtension(CRKFileManager::lastPathComponent(path))),
                     "Content-Type");
    const auto size = fileManager_->fileSizeAtPath(path);
    if (!size) {
        HSTConsoleLog("[CrashKit:Crash:Reports] Could not determine size of multipart mime file");
        return false;
    }
    request.setValue(std::to_string(*size), "Content-Length");
    return true;
}

std::string CRKReportsController::reportURL() {
    return delegate_->reportsEndpointForReportsController() + "/sdk-api/v1/platforms/" + "mac" +
           "/apps/" + delegate_->bundleIdentifierForReportsController() + "/reports";
}

CRKURLRequest CRKReportsController::mutableRequestWithURL(const std::string& url, double timeout) {
    CRKURLRequest request;
    request.url = url;
    // Local cache data is ignored. The API key header is sent empty when the delegate has no key.
    request.cachePolicy = CRKURLRequest::kReloadIgnoringLocalCacheData;
    request.timeoutInterval = timeout;
    const std::string locale = HSTNetworkOperation::localeIdentifier();
    request.setValue(kUserAgent, "User-Agent");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(kHSTDefaultDeveloperToken, "X-CrashKit-Developer-Token");
    request.setValue(CRKKitBundleIdentifier, "X-CrashKit-API-Client-Id");
    request.setValue(CRKKitDisplayVersion, "X-CrashKit-API-Client-Display-Version");
    request.setValue(CRKKitBuildVersion, "X-CrashKit-API-Client-Build-Version");
    request.setValue(delegate_->APIKeyForReportsController().value_or(std::string()),
                     "X-CrashKit-API-Key");
    return request;
}

void CRKReportsController::reportUploadAtPath(const std::string& path, const HSTErrorRef& error) {
    HSTConsoleDebugLog("[CrashKit:Crash:Reports] completed submission of " + path);
    // A null error means the upload succeeded.
    if (!error) {
        cleanUpSubmittedReportAtPath(path);
    } else if (CRKNetworkClient::isPermanentFailure(error)) {
        // Sending it again would get the same answer: the package goes, and the log says why.
        auto status = error->userInfo.find("status_code");
        HSTConsoleLog(fmt::format(
            "[CrashKit:Crash:Reports] The reports service refused {} (status {}); removing it",
            CRKFileManager::lastPathComponent(path),
            status != error->userInfo.end() ? status->second : "?"));
        cleanUpSubmittedReportAtPath(path);
    }
    // Any other error leaves the package in place. The delegate hears of every completion, after
    // any removal.
    delegate_->reportsControllerDidCompletePackageSubmission(path, error);
}

bool CRKReportsController::cleanUpSubmittedReportAtPath(const std::string& path) {
    // On failure the package stays and the caller gets false.
    if (fileManager_->removeItemAtPath(path)) return true;
    HSTConsoleLog("[CrashKit:Crash:Reports] Unable to remove packaged submission");
    return false;
}
