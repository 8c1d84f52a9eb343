#include "kits/analytics/INSPackageLogOperation.h"

#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSLogger.h"
#include "kits/host/network/HSTMemoryOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/RegularFile.h"

INSPackageLogOperation::INSPackageLogOperation(std::string compressedLogURL,
                                               std::string packagedLogURL,
                                               std::string multipartMimeBoundary)
    : compressedLogURL_(std::move(compressedLogURL)),
      packagedLogURL_(std::move(packagedLogURL)),
      multipartMimeBoundary_(std::move(multipartMimeBoundary)) {}

std::string INSPackageLogOperation::multipartURLForCompressedURL(
    const std::string& compressedLogURL, const std::string& boundary) {
    const size_t slash = compressedLogURL.find_last_of('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : compressedLogURL.substr(0, slash + 1);
    return directory + boundary + ".multipartmime";
}

bool INSPackageLogOperation::readCompressedLog(std::string* content) const {
    INSLogger& logger = INSLogger::sharedLogger();
    // The stream is looked up once, by the read itself.
    platform::RegularFileRead compressed =
        platform::readRegularFile(compressedLogURL_, kMaximumCompressedSize);
    if (compressed.outcome == platform::RegularFileRead::Outcome::Missing) {
        logger.log("Error: attempting to package nonexistent file: %s", compressedLogURL_.c_str());
        return false;
    }
    if (!compressed.ok()) {
        logger.log("Error packaging: %s is an invalid path.", compressedLogURL_.c_str());
        return false;
    }
    *content = std::move(compressed.bytes);
    return true;
}

void INSPackageLogOperation::main() {
    success_ = false;
    std::string content;
    if (compressedContent_) {
        content = std::move(*compressedContent_);
        compressedContent_.reset();
    } else if (!readCompressedLog(&content)) {
        return;
    }
    std::string error;
    // A compressed log is a few kilobytes (a log is rotated near the payload limit): the body
    // is made in memory and then replaces the target in one step.
    HSTMemoryOutputStream stream;
    HSTMultipartMimeStreamEncoder encoder(&stream, multipartMimeBoundary_);
    const std::string name = INSFileUtils::lastPathComponent(compressedLogURL_);
    encoder.encode([&] { encoder.addFileData(content, name, std::string(kMimeType), name); });
    // Not flushed to disk: a package only has to outlive the process (its events were never
    // flushed either while they were a log), and a flush per package would cost more than the
    // rest of the pipeline.
    if (!platform::writeFileAtomically(packagedLogURL_, stream.data(), kFileMode, &error,
                                       platform::Durability::Cached)) {
        INSLogger::sharedLogger().log("Failed to write package %s: %s", packagedLogURL_.c_str(),
                                      error.c_str());
        return;
    }
    success_ = true;
}
