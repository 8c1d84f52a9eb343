#pragma once
// Carries one crash report from its directory to the reports service: moves it into processing
// and symbolicates it, packages it into prepared, removes the report directory, and hands the
// package to the upload client with the request built here. When an upload ends it removes the
// package after a success, and also after a refusal that can never succeed (logged, so such a
// package is not retried for ever); any other failure keeps it for a retry.
//
// Ownership: keeps the client and the file manager; the delegate is not owned.
// Thread: every call on the crash kit's work queue (or, for an urgent report, the start-up
// thread); upload completions arrive on the work queue.

#include <memory>
#include <optional>
#include <string>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/upload/CRKNetworkClient.h"
#include "kits/host/HSTError.h"
#include "kits/host/network/CRKURLRequest.h"

// The controller's way to the kit above it: the settings it obeys, the service's identifiers and
// the end of each upload.
class CRKReportsControllerDelegate {
public:
    virtual ~CRKReportsControllerDelegate() = default;
    // The kit's settings, asked at each use.
    virtual bool reportsControllerShouldPackageReports() = 0;
    virtual bool reportsControllerShouldSubmitReports() = 0;
    virtual std::string reportsEndpointForReportsController() = 0;
    // The escaped bundle identifier of the service paths.
    virtual std::string bundleIdentifierForReportsController() = 0;
    virtual std::optional<std::string> APIKeyForReportsController() = 0;
    virtual void reportsControllerDidCompletePackageSubmission(const std::string& path,
                                                               const HSTErrorRef& error) = 0;
};

class CRKReportsController {
public:
    static constexpr const char* kUserAgent = "CrashKit Mac SDK/3.8.3";

    CRKReportsController(CRKReportsControllerDelegate* delegate,
                         std::shared_ptr<CRKNetworkClient> client,
                         std::shared_ptr<CRKFileManager> fileManager);

    // Processes (when asked), packages and starts the upload; true when an upload was started.
    bool prepareAndSubmitReport(const std::shared_ptr<CRKInternalReport>& report, bool urgent,
                                bool withProcessing);
    bool uploadPackagedReportAtPath(const std::string& path, bool urgent);
    bool submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously);
    bool fillInRequest(CRKURLRequest& request, const std::string& path) const;
    CRKURLRequest mutableRequestWithURL(const std::string& url, double timeout);
    std::string reportURL();
    void reportUploadAtPath(const std::string& path, const HSTErrorRef& error);
    bool cleanUpSubmittedReportAtPath(const std::string& path);

    const std::shared_ptr<CRKNetworkClient>& networkClient() const { return client_; }

private:
    CRKReportsControllerDelegate* delegate_;
    std::shared_ptr<CRKNetworkClient> client_;
    std::shared_ptr<CRKFileManager> fileManager_;
};
