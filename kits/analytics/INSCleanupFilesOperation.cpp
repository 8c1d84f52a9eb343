/*
 * Scans the events directory once and sorts every file by extension into three maps keyed by base
 * name, removing any other file at once. It then removes the compressed logs made stale by a log
 * or a package of the same name, and removes packages that fail a check on their first bytes. It
 * trims the remaining packages to the newest maximumPendingMultipartFiles_ and hands the three
 * surviving sets to the success block. The removeCompressed lambda erases each entry from its map
 * as it deletes the file, so the compressed set handed on reflects every removal.
 */
#include "kits/analytics/INSCleanupFilesOperation.h"

#include <algorithm>
#include <map>

#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSPackageLogOperation.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/RegularFile.h"
#include "platform/runtime/ConsoleLog.h"

namespace {

// Prefix shared by the logger lines and the console refusal lines.
constexpr const char* kLabel = "CleanupOperation";
// The part header sits right after the package's first line; this is far more than it needs.
constexpr std::uint64_t kPackageHeadBytes = 4096;
// A package holds one compressed log and the part's few header lines.
constexpr std::uint64_t kMaximumPackageSize =
    INSPackageLogOperation::kMaximumCompressedSize + kPackageHeadBytes;

}  // namespace

INSCleanupFilesOperation::INSCleanupFilesOperation(std::string directoryUrl,
                                                   std::uint64_t maximumPendingMultipartFiles)
    : directoryUrl_(std::move(directoryUrl)),
      maximumPendingMultipartFiles_(maximumPendingMultipartFiles) {}

std::string INSCleanupFilesOperation::packagedFileName(const std::string& packagePath) {
    // Reads at most kPackageHeadBytes and parses them with fileNameInPackageHead.
    return fileNameInPackageHead(
        platform::readRegularFileHead(packagePath, kPackageHeadBytes).bytes);
}

std::string INSCleanupFilesOperation::fileNameInPackageHead(const std::string& head) {
    // Takes the text between the first marker and the next double quote: a head holding
    // `name="file"; filename="A.gz"` gives "A.gz"; no marker or no closing quote gives an empty
    // name.
    const std::string marker = "; filename=\"";
    const size_t start = head.find(marker);
    if (start == std::string::npos) return {};
    const size_t nameStart = start + marker.size();
    const size_t end = head.find('"', nameStart);
    if (end == std::string::npos) return {};
    return head.substr(nameStart, end - nameStart);
}

std::vector<std::string> INSCleanupFilesOperation::URLsByRemovingOldFiles(
    std::vector<std::string> urls, std::uint64_t maximumFileCount) {
    // Within the cap nothing is touched; above it, with 5 urls and a cap of 3, the 3 newest are
    // kept and the other 2 removed from disk.
    if (urls.size() <= maximumFileCount) return urls;
    using Date = INSFileUtils::Date;
    std::vector<std::pair<Date, std::string>> dated;
    dated.reserve(urls.size());
    for (std::string& url : urls) {
        // An unreadable creation date becomes Date::min(), which sorts last and so is among the
        // first removed.
        dated.emplace_back(INSFileUtils::fileCreatedDateAtURL(url, Date::min()), std::move(url));
    }
    // Newest first; equal dates by name, so that every run keeps the same ones.
    std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> kept;
    for (size_t i = 0; i < dated.size(); ++i) {
        if (i < maximumFileCount) {
            kept.push_back(dated[i].second);
        } else {
            platform::removeFile(dated[i].second);
        }
    }
    return kept;
}

void INSCleanupFilesOperation::main() {
    std::map<std::string, std::string> logs;
    std::map<std::string, std::string> compressed;
    std::map<std::string, std::string> packages;
    // Same base and extension means the same path, so each map holds one url per base name.
    for (const std::string& url : INSFileUtils::allFilesInDirectory(directoryUrl_)) {
        const std::string extension = INSFileUtils::pathExtension(url);
        const std::string base = INSFileUtils::baseName(url);
        if (extension == "log") {
            logs[base] = url;
        } else if (extension == "gz") {
            compressed[base] = url;
        } else if (extension == "multipartmime") {
            packages[base] = url;
        } else {
            platform::removePath(url);
        }
    }
    INSLogger& logger = INSLogger::sharedLogger();
    const auto removeCompressed = [&](const std::string& base) {
        auto it = compressed.find(base);
        if (it == compressed.end()) return;
        std::string error;
        if (!platform::removeFile(it->second, &error)) {
            logger.logWithLabel(kLabel, "Failed to remove %s: %s", it->second.c_str(),
                                error.c_str());
        }
        compressed.erase(it);
    };
    // A log still present means its compression did not finish: its ".gz" goes and the log is
    // compressed again.
    for (const auto& [base, url] : logs) removeCompressed(base);
    for (auto it = packages.begin(); it != packages.end();) {
        const std::string& url = it->second;
        // Only the head is read: the part header is all that is looked at. Something the
        // packager cannot have made (a link, a FIFO, a file larger than any package) is never
        // sent: it would stop the uploader in open() or send what it points at.
        const platform::RegularFileRead head =
            platform::readRegularFileHead(url, kPackageHeadBytes);
        // An empty refusal means the package passed both checks.
        std::string refusal = head.ok() ? std::string() : head.reason;
        if (head.ok() && head.fileSize > kMaximumPackageSize) {
            refusal = "the file is larger than " + std::to_string(kMaximumPackageSize) +
                      " bytes (" + std::to_string(head.fileSize) + ")";
        }
        if (!refusal.empty()) {
            // Not a debug line: someone or something put this here.
            platform::consoleLog(std::string("[Insights:") + kLabel + "] Refused package " + url +
                                 ": " + refusal + "; removing it");
            platform::removeFile(url);
            it = packages.erase(it);
            continue;
        }
        // Parsed from the bytes already read, so the package is not opened a second time.
        const std::string packaged = fileNameInPackageHead(head.bytes);
        // A package with no filename gives an empty name, whose extension is not "gz", so no
        // compressed log is removed for it.
        if (INSFileUtils::pathExtension(packaged) == "gz") {
            removeCompressed(INSFileUtils::baseName(packaged));
        }
        ++it;
    }

    std::vector<std::string> packageUrls;
    for (const auto& [base, url] : packages) packageUrls.push_back(url);
    // The cap counts only packages that survived the checks above; the ones it removes are left
    // out of the set handed on.
    packageUrls = URLsByRemovingOldFiles(std::move(packageUrls), maximumPendingMultipartFiles_);

    // Without a success block the clean-up still happens on disk, but the surviving files are not
    // handed on.
    if (!successBlock_) return;
    FileSet logSet;
    FileSet compressedSet;
    for (const auto& [base, url] : logs) logSet.insert(url);
    for (const auto& [base, url] : compressed) compressedSet.insert(url);
    successBlock_(logSet, compressedSet, FileSet(packageUrls.begin(), packageUrls.end()));
}
