/*
 * Implements the submission interface by writing one console line per leftover path and moving or
 * deleting nothing. A run directory is first turned into a report from its metadata or, failing
 * that, under its own directory name, so the line can carry its identifier and crash flag. Entries
 * of processing and prepared are named only by their last path component.
 */
#include "kits/crash/upload/CRKReportSubmission.h"

#include <fmt/format.h>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/host/HSTConsole.h"

namespace {

class LoggingReportSubmission final : public CRKReportSubmission {
public:
    void processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) override {
        for (const std::string& path : paths) {
            // A run that died before its metadata was written still has its directory name, the
            // run's execution identifier: the report is kept under that name.
            auto report = CRKInternalReport::reportWithPath(path);
            // Taken before the second attempt, so the line can mark a report built without
            // metadata.
            const bool hasMetadata = report != nullptr;
            if (!report)
                report = CRKInternalReport::reportWithPath(path,
                                                           CRKFileManager::lastPathComponent(path));
            // A path that yields no report either way gets no line.
            if (!report) continue;
            HSTConsoleLog(fmt::format("[CrashKit:Crash] Kept report {} of an earlier run{}{}{}",
                                      report->identifier(), hasMetadata ? "" : " (no metadata)",
                                      report->isCrash() ? " (crash)" : "",
                                      urgent ? " (urgent)" : ""));
        }
    }
    void handleExistingFilesInProcessing(const std::vector<std::string>& paths) override {
        for (const std::string& path : paths) {
            HSTConsoleLog("[CrashKit:Crash] Kept report being processed " +
                          CRKFileManager::lastPathComponent(path));
        }
    }
    void handleExistingFilesInPrepared(const std::vector<std::string>& paths) override {
        for (const std::string& path : paths) {
            HSTConsoleLog("[CrashKit:Crash] Kept packaged report " +
                          CRKFileManager::lastPathComponent(path));
        }
    }
};

}  // namespace

std::unique_ptr<CRKReportSubmission> CRKMakeLoggingReportSubmission() {
    return std::make_unique<LoggingReportSubmission>();
}
