/*
 * Packages one report directory into a multipart body in the prepared directory. start() lists the
 * report's plain files and gzips each beside itself. It streams the API key, the report identifier
 * and the files through the encoder into a hidden partial file, checks that file's size against
 * the encoder's count, and only then moves it into place. finalPath_ is cleared at each start and
 * set only on success, so callers read it once start() returns. cancelled_ is checked before,
 * during and after encoding.
 */
#include "kits/crash/CRKPackageReportOperation.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kits/crash/CRKFileManager.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTFileOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"

CRKPackageReportOperation::CRKPackageReportOperation(std::shared_ptr<CRKInternalReport> report,
                                                     std::shared_ptr<CRKFileManager> fileManager)
    : report_(std::move(report)), fileManager_(std::move(fileManager)) {}

// With preparedPath P and boundary B this gives P/B.<kPackageExtension>: the multipart boundary is
// also the package's file name.
std::string CRKPackageReportOperation::packagedPathWithName(const std::string& name) const {
    return fileManager_->preparedPath() + "/" + name + "." + kPackageExtension;
}

// Removes any earlier file at path, then writes the data gzipped with mode 0600. Answers false,
// with the error logged, on empty data or when either step fails; start() then adds the raw bytes
// instead.
bool CRKPackageReportOperation::compressData(const std::string& data, const std::string& path) {
    if (data.empty()) return false;
    std::string error;
    if (!platform::removeFile(path, &error) || !platform::writeGzipFile(path, data, 0600, &error)) {
        CRKSDKFileLog(CRKLogLevelError,
                      "ERROR [%s:%d] Error: unable to open file for compression %s\n",
                      "-[CRKPackageReportOperation compressData:toPath:]", __LINE__, error.c_str());
        return false;
    }
    return true;
}

void CRKPackageReportOperation::start() {
    finalPath_.reset();
    if (!report_ || !fileManager_ || cancelled_) return;
    const std::string boundary = HSTMultipartMimeStreamEncoder::generateBoundary();
    const std::string finalPath = packagedPathWithName(boundary);
    // Written inside the report's own directory, hidden from its listing, and moved into
    // prepared only when whole: a process killed meanwhile leaves it where the report directory
    // takes it away, and the next start-up packages the report again.
    const std::string temporaryPath =
        report_->path() + "/." + boundary + "." + kPackageExtension + ".partial";

    // The files first, in name order: the package's layout is fixed whatever the directory says.
    std::vector<std::string> files;
    fileManager_->enumerateFilesInDirectory(
        report_->path(), [&files](const std::string& path, const std::string& extension) {
            if (extension == "gz") return;  // compressed copies of an earlier attempt
            // Only entries whose status kind is Other are packaged; directories and entries of any
            // other kind are skipped.
            if (platform::pathStatus(path).kind != platform::PathKind::Other) return;
            files.push_back(path);
        });
    std::sort(files.begin(), files.end());

    HSTFileOutputStream stream(temporaryPath);
    HSTMultipartMimeStreamEncoder encoder(&stream, boundary);
    encoder.encode([&] {
        const auto apiKey = report_->APIKey();
        if (apiKey) encoder.addValue(*apiKey, "api_key");
        if (!report_->identifier().empty()) encoder.addValue(report_->identifier(), "report_id");
        for (const std::string& path : files) {
            // A cancel stops further parts from being added, and the check after encoding then
            // discards the partial body.
            if (cancelled_) break;
            const std::string name = CRKFileManager::lastPathComponent(path);
            auto data = platform::readFile(path);
            if (!data || data->empty()) {
                CRKSDKFileLog(CRKLogLevelError,
                              "ERROR [%s:%d] Error: unable to read data for compression: %s\n",
                              "-[CRKPackageReportOperation main]", __LINE__, name.c_str());
                continue;
            }
            const std::string gzPath = path + ".gz";
            if (compressData(*data, gzPath)) {
                encoder.addFile(gzPath, name + ".gz", "application/x-gzip", name);
            } else {
                CRKSDKFileLog(CRKLogLevelError, "ERROR [%s:%d] Error: compression failed for %s\n",
                              "-[CRKPackageReportOperation encode:data:fromPath:]", __LINE__,
                              name.c_str());
                // When compression fails, the raw bytes still go in under the .gz name, but typed
                // text/plain rather than application/x-gzip.
                encoder.addFileData(*data, name + ".gz", "text/plain", name);
            }
        }
    });

    // A short write (a full disk) shows only in the count: such a body is never sent.
    const auto written = platform::fileSize(temporaryPath);
    std::string error;
    // Any one of these leaves finalPath_ empty and removes the partial file: a cancel, a size that
    // cannot be read, a size that differs from encoder.length(), or a move that fails (for
    // instance because the final name is taken).
    if (cancelled_ || !written || *written != encoder.length() ||
        !platform::moveWithoutReplacing(temporaryPath, finalPath, &error)) {
        // A cancel is not reported on the console; only the other failures are, with "short write"
        // when no error text came back.
        if (!cancelled_) {
            HSTConsoleLog(fmt::format("[CrashKit:Crash:Reports] Unable to write package {}: {}",
                                      finalPath, error.empty() ? "short write" : error));
        }
        platform::removeFile(temporaryPath);
        return;
    }
    finalPath_ = finalPath;
}
