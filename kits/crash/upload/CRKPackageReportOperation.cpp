/*
 * Builds one report's upload body as a multipart file, and later checks such files. start() sorts
 * the report directory's files, gzips each beside itself and streams the api_key, report_id and
 * file parts through the encoder into a hidden partial file. Only when the file's size equals the
 * encoder's expected length is it moved, without replacing, into prepared, and then finalPath()
 * names it. inspectPackage() reads a prepared file's head and tail to tell whole from cut short
 * and to find its report identifier. removeLeftoverPartials() deletes partial files left by
 * packagings that never finished.
 */
#include "kits/crash/upload/CRKPackageReportOperation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "kits/crash/upload/CRKUploadLog.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTFileOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/RegularFile.h"

CRKPackageReportOperation::CRKPackageReportOperation(std::shared_ptr<CRKInternalReport> report,
                                                     std::shared_ptr<CRKFileManager> fileManager)
    : report_(std::move(report)), fileManager_(std::move(fileManager)) {}

std::string CRKPackageReportOperation::packagedPathWithName(const std::string& name) const {
    // For boundary B this gives <prepared>/B.multipartmime. inspectPackage recovers B from that
    // name to build the footer it expects, so the name must stay exactly boundary plus extension.
    return fileManager_->preparedPath() + "/" + name + "." + kPackageExtension;
}

bool CRKPackageReportOperation::compressData(const std::string& data, const std::string& path) {
    // Empty input fails before anything at path is touched.
    if (data.empty()) return false;
    std::string error;
    // A failure either to remove what is at path or to write the new 0600 gzip fails the call, and
    // the error text is logged.
    if (!platform::removeFile(path, &error) || !platform::writeGzipFile(path, data, 0600, &error)) {
        CRKUploadLog(CRKUploadLogLevelError,
                     "ERROR [%s:%d] Error: unable to open file for compression %s\n",
                     "-[CRKPackageReportOperation compressData:toPath:]", __LINE__, error.c_str());
        return false;
    }
    return true;
}

namespace {

constexpr const char* kPartialSuffix = ".partial";
// inspectPackage counts a file as whole only if it begins with exactly these bytes.
constexpr const char* kPreamble = "MIME-Version: 1.0\r\n";
// The report identifier's part follows the API key's near the start of the body.
constexpr std::uint64_t kPackageHeadBytes = 4096;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// For boundary B this gives ".B.multipartmime.partial", the exact shape removeLeftoverPartials
// matches: a leading dot, then the extension plus the partial suffix.
std::string temporaryName(const std::string& boundary) {
    return std::string(".") + boundary + "." + CRKPackageReportOperation::kPackageExtension +
           kPartialSuffix;
}

}  // namespace

CRKPackageReportOperation::Inspection CRKPackageReportOperation::inspectPackage(
    const std::string& path) {
    using Outcome = platform::RegularFileRead::Outcome;
    Inspection result;
    const std::string name = CRKFileManager::lastPathComponent(path);
    const std::string extension = std::string(".") + kPackageExtension;
    // Every early failure returns through this, so a Broken result always carries a problem and
    // never a reportIdentifier.
    const auto broken = [&result](std::string problem) {
        result.state = Inspection::State::Broken;
        result.problem = std::move(problem);
        return result;
    };
    const platform::RegularFileRead head = platform::readRegularFileHead(path, kPackageHeadBytes);
    if (head.outcome == Outcome::Missing) return result;
    if (!head.ok()) return broken(head.reason);
    // A bare ".multipartmime" has no boundary to check, so it is rejected like any other name.
    if (!endsWith(name, extension) || name.size() == extension.size()) {
        return broken("not a package");
    }
    const std::string boundary = name.substr(0, name.size() - extension.size());
    const std::string footer = "--" + boundary + "--\r\n";
    if (head.fileSize == 0) return broken("empty");
    const platform::RegularFileRead tail = platform::readRegularFileTail(path, footer.size());
    // Whole means both ends match. For B = abc the tail read is 9 bytes, "--abc--\r\n", and a body
    // that stops anywhere before its closing line fails this compare.
    if (head.bytes.rfind(kPreamble, 0) != 0 || !tail.ok() || tail.bytes != footer) {
        return broken("cut short (" + std::to_string(head.fileSize) + " bytes)");
    }
    result.state = Inspection::State::Whole;
    const std::string idPart = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"report_id\"\r\n"
                               "Content-Type: text/plain\r\n\r\n";
    // Searched only within the first kPackageHeadBytes. If the part is absent, or its value line
    // has no CRLF inside the head, the package stays Whole with an empty identifier.
    const size_t start = head.bytes.find(idPart);
    if (start != std::string::npos) {
        const size_t valueStart = start + idPart.size();
        const size_t end = head.bytes.find("\r\n", valueStart);
        if (end != std::string::npos) {
            result.reportIdentifier = head.bytes.substr(valueStart, end - valueStart);
        }
    }
    return result;
}

bool CRKPackageReportOperation::removeLeftoverPartials(const std::string& reportPath) {
    bool removed = false;
    const std::string suffix = std::string(".") + kPackageExtension + kPartialSuffix;
    for (const std::string& name : platform::listDirectory(reportPath)) {
        // A name needs the leading dot and at least one character before the suffix, for example
        // ".x.multipartmime.partial". Shorter names and names with other endings are skipped.
        if (name.size() <= suffix.size() + 1 || name[0] != '.' || !endsWith(name, suffix)) continue;
        std::string error;
        // A failed removal is only logged and does not count, so true means at least one file
        // actually went.
        if (platform::removeFile(reportPath + "/" + name, &error)) {
            HSTConsoleLog(fmt::format(
                "[CrashKit:Crash:Reports] Removed {} left in {} by a packaging that did not end",
                name, reportPath));
            removed = true;
        } else {
            HSTConsoleLog(fmt::format("[CrashKit:Crash:Reports] Unable to remove {}: {}",
                                      reportPath + "/" + name, error));
        }
    }
    return removed;
}

void CRKPackageReportOperation::start() {
    // Cleared first, so a repeated or refused call never reports an earlier package.
    finalPath_.reset();
    // Without a report or file manager, or once cancelled, nothing is written.
    if (!report_ || !fileManager_ || cancelled_) return;
    const std::string boundary = HSTMultipartMimeStreamEncoder::generateBoundary();
    const std::string finalPath = packagedPathWithName(boundary);
    // Written inside the report's own directory, hidden from its listing, and moved into
    // prepared only when whole: a process killed meanwhile leaves it where the report directory
    // takes it away, and the next start-up packages the report again.
    const std::string temporaryPath = report_->path() + "/" + temporaryName(boundary);

    // The files first, in name order: the package's layout is fixed whatever the directory says.
    std::vector<std::string> files;
    fileManager_->enumerateFilesInDirectory(
        report_->path(), [&files](const std::string& path, const std::string& extension) {
            if (extension == "gz") return;  // compressed copies of an earlier attempt
            if (platform::pathStatus(path).kind == platform::PathKind::Directory) return;
            files.push_back(path);
        });
    std::sort(files.begin(), files.end());

    // Every encoder write goes through this stream into the partial file. Its size on disk is
    // compared afterwards with the encoder's expected length.
    HSTFileOutputStream stream(temporaryPath);
    HSTMultipartMimeStreamEncoder encoder(&stream, boundary);
    // The parts come in a fixed order: api_key only when the report has one, report_id only when
    // it is non-empty, then one part per file. A cancel stops between files, and the unfinished
    // body is deleted below.
    encoder.encode([&] {
        const auto apiKey = report_->APIKey();
        if (apiKey) encoder.addValue(*apiKey, "api_key");
        if (!report_->identifier().empty()) encoder.addValue(report_->identifier(), "report_id");
        for (const std::string& path : files) {
            if (cancelled_) break;
            const std::string name = CRKFileManager::lastPathComponent(path);
            const std::uint64_t limit = CRKReportFileSizeLimit(name);
            const platform::RegularFileRead read = platform::readRegularFile(path, limit);
            // A file that is gone is skipped without a console line. Other read failures are
            // logged, and both cases reach the empty check, which adds no part.
            if (!read.ok() && read.outcome != platform::RegularFileRead::Outcome::Missing) {
                HSTConsoleLog(fmt::format("[CrashKit:Crash:Reports] Left {} out of report {}: {}",
                                          name, report_->identifier(), read.reason));
            }
            if (read.bytes.empty()) {
                CRKUploadLog(CRKUploadLogLevelError,
                             "ERROR [%s:%d] Error: unable to read data for compression: %s\n",
                             "-[CRKPackageReportOperation main]", __LINE__, name.c_str());
                continue;
            }
            const std::string gzPath = path + ".gz";
            if (compressData(read.bytes, gzPath)) {
                // gzip adds a few bytes to data that does not compress.
                // Saturated: a cap near the largest there is would otherwise wrap to a few bytes.
                const std::uint64_t slack = limit / 64 + 4096;
                // For a 1 MiB cap the slack is 16384 + 4096 = 20480 bytes, so the gzip part may
                // reach 1069056 bytes.
                encoder.addFile(gzPath, name + ".gz", "application/x-gzip", name,
                                limit > UINT64_MAX - slack ? UINT64_MAX : limit + slack);
            } else {
                CRKUploadLog(
                    CRKUploadLogLevelError, "ERROR [%s:%d] Error: compression failed for %s\n",
                    "-[CRKPackageReportOperation encode:data:fromPath:]", __LINE__, name.c_str());
                // The raw bytes still go in, named F.gz but typed text/plain, so the file is not
                // lost from the package.
                encoder.addFileData(read.bytes, name + ".gz", "text/plain", name);
            }
        }
    });

    // A full disk: some write took fewer bytes than the parts made, or the flush lost them.
    // Such a body is never moved into prepared; the report stays for the next start-up.
    const auto written = platform::fileSize(temporaryPath);
    std::string error;
    // A missing size never equals the expected length, so it counts as a short write. A cancelled
    // run skips the check because its body is discarded anyway.
    if (!cancelled_ && (encoder.failed() || written != encoder.expectedLength())) {
        error = fmt::format("the disk took {} of its {} bytes", written.value_or(0),
                            encoder.expectedLength());
    }
    // The move is attempted only if nothing failed, and its own error text is what gets logged.
    // Every failing path, cancel included, deletes the partial file.
    if (cancelled_ || !error.empty() ||
        !platform::moveWithoutReplacing(temporaryPath, finalPath, &error)) {
        if (!cancelled_) {
            HSTConsoleLog(fmt::format("[CrashKit:Crash:Reports] Unable to write package {}: {}",
                                      finalPath, error));
        }
        platform::removeFile(temporaryPath);
        return;
    }
    finalPath_ = finalPath;
}
