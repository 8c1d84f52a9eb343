#pragma once
// Packages one processed report into the single file that is uploaded: a multipart/form-data
// body in the prepared directory, named "<boundary>.multipartmime", holding the "api_key" and
// "report_id" text parts and then every file of the report directory, gzip-compressed, in order
// of their names (never the directory's own order, so a package's layout does not depend on the
// file system). Each file F is compressed into "F.gz" next to it first; when that fails the part
// carries F itself as "text/plain".
//
// The body is written under a hidden temporary name inside the report directory, flushed, and
// moved into prepared only when every byte the parts should have made is on the disk: a process
// killed while packaging, or a full disk, leaves no package that could be sent half-written, and
// the report stays in processing for the next start-up. What a killed packaging left (its
// ".<boundary>.multipartmime.partial") is removed then with removeLeftoverPartials().
//
// Record files are read as CRKFileReadSections reads them: regular files only, never through a
// link, up to CRKRecordFileSizeLimit(); anything else is left out of the package with a console
// line.
//
// Thread: runs on its caller's thread; one operation per report, used once. cancel() from any
// thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"

class CRKPackageReportOperation {
public:
    static constexpr const char* kPackageExtension = "multipartmime";

    CRKPackageReportOperation(std::shared_ptr<CRKInternalReport> report,
                              std::shared_ptr<CRKFileManager> fileManager);

    void start();
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    // The package, once start() has made one; nothing otherwise.
    const std::optional<std::string>& finalPath() const { return finalPath_; }

    std::string packagedPathWithName(const std::string& name) const;

    // What a file in prepared holds: a whole package (it begins with the body's first line and
    // ends with the closing line of the boundary its name gives), and the report it carries.
    struct Inspection {
        enum class State { Whole, Broken, Missing } state = State::Missing;
        std::string reportIdentifier;  // empty when the package names none
        std::string problem;           // why it is Broken
    };
    static Inspection inspectPackage(const std::string& path);
    // Removes the temporary bodies of packagings killed in the report directory at path; true
    // when there was one.
    static bool removeLeftoverPartials(const std::string& reportPath);
    // Writes data as a new gzip file at path (replacing a leftover of an earlier attempt).
    static bool compressData(const std::string& data, const std::string& path);

private:
    std::shared_ptr<CRKInternalReport> report_;
    std::shared_ptr<CRKFileManager> fileManager_;
    std::atomic<bool> cancelled_{false};
    std::optional<std::string> finalPath_;
};
