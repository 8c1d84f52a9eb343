/*
 * A report submission that only logs. For each report path it is handed at start-up it prints a
 * console line naming the report by its last path component, and it neither sends nor removes
 * anything. CRKMakeLoggingReportSubmission hands one out as the base interface.
 */
#include "kits/crash/CRKReportSubmission.h"

#include <fmt/format.h>

#include "kits/host/HSTConsole.h"
#include "platform/os/Files.h"

namespace {

// Answers the text after the last slash, or the whole path when there is none: "/a/b/run1" gives
// "run1", and "/a/b/" gives an empty string.
std::string lastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class LoggingReportSubmission final : public CRKReportSubmission {
public:
    void processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) override {
        for (const std::string& path : paths) {
            // The directory name is the run's execution identifier: it names the report also
            // when the run died before its metadata was written.
            const bool hasMetadata = platform::pathExists(path + "/metadata.crkrecord");
            HSTConsoleLog(fmt::format("[CrashKit:Crash] Kept report {} of an earlier run{}{}",
                                      lastComponent(path), hasMetadata ? "" : " (no metadata)",
                                      urgent ? " (urgent)" : ""));
        }
    }
    void handleExistingFilesInProcessing(const std::vector<std::string>& paths) override {
        for (const std::string& path : paths) {
            HSTConsoleLog("[CrashKit:Crash] Kept report being processed " + lastComponent(path));
        }
    }
    void handleExistingFilesInPrepared(const std::vector<std::string>& paths) override {
        for (const std::string& path : paths) {
            HSTConsoleLog("[CrashKit:Crash] Kept packaged report " + lastComponent(path));
        }
    }
};

}  // namespace

std::unique_ptr<CRKReportSubmission> CRKMakeLoggingReportSubmission() {
    return std::make_unique<LoggingReportSubmission>();
}
