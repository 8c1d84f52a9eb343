#pragma once
// What start-up hands on about the reports earlier runs left: the run directories found in
// active (held by this process from then on, see CRKCrashReportingController), the half-processed
// entries of processing and the packages of prepared. Processing, packaging and upload stand
// behind this interface; until they exist, the logging form names each leftover on the console
// and leaves it where it is, so nothing is lost before it could be sent.
//
// Thread: called on the thread that runs start-up.

#include <memory>
#include <string>
#include <vector>

class CRKReportSubmission {
public:
    virtual ~CRKReportSubmission() = default;
    // Run directories of earlier runs; urgent when the last launch died before its first
    // main-loop turn.
    virtual void processExistingReportPaths(const std::vector<std::string>& paths, bool urgent) = 0;
    virtual void handleExistingFilesInProcessing(const std::vector<std::string>& paths) = 0;
    virtual void handleExistingFilesInPrepared(const std::vector<std::string>& paths) = 0;
};

// Logs every leftover (a run directory by its directory name, noting one whose metadata is
// missing, as after a crash during start-up) and keeps them all.
std::unique_ptr<CRKReportSubmission> CRKMakeLoggingReportSubmission();
