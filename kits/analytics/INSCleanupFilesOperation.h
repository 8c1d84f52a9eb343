#pragma once
// Sorts what earlier runs left in the events directory into the pipeline's three stages (".log"
// written, ".gz" compressed, ".multipartmime" packaged), removes everything else and the stale
// leftovers, caps the number of packages waiting to be sent, and hands the survivors to the
// success block, which resubmits them.
//
// Stale leftovers: a ".gz" beside a ".log" of the same name (the compression did not finish: the
// log is compressed again), and a ".gz" whose package already exists (the run died between
// packaging and removing the compressed log: sending both would send its events twice).
//
// A package that is not a regular file (a link, a FIFO) or is larger than any the packager
// makes is removed with a log line, after reading no more than its first bytes.
//
// Thread: runs on the controller's serial event queue, which no writer, compressor or packager
// shares with it; the success block is called inside main().

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/Operation.h"

class INSCleanupFilesOperation : public platform::Operation {
public:
    using FileSet = std::set<std::string>;
    using SuccessBlock =
        std::function<void(const FileSet& logs, const FileSet& compressed, const FileSet& packages)>;

    INSCleanupFilesOperation(std::string directoryUrl, std::uint64_t maximumPendingMultipartFiles);

    void setSuccessBlock(SuccessBlock block) { successBlock_ = std::move(block); }
    const std::string& directoryUrl() const { return directoryUrl_; }
    std::uint64_t maximumPendingMultipartFiles() const { return maximumPendingMultipartFiles_; }

    // Keeps the newest maximumFileCount of urls (by creation date; an unreadable date counts as
    // the oldest), removes the others and returns what it kept.
    static std::vector<std::string> URLsByRemovingOldFiles(std::vector<std::string> urls,
                                                           std::uint64_t maximumFileCount);
    // The name of the file part a package carries ("<uuid>.gz"), read from its part header (the
    // first bytes alone, of a regular file only); empty when there is none.
    static std::string packagedFileName(const std::string& packagePath);
    static std::string fileNameInPackageHead(const std::string& head);

    void main() override;

private:
    std::string directoryUrl_;
    std::uint64_t maximumPendingMultipartFiles_;
    SuccessBlock successBlock_;
};
