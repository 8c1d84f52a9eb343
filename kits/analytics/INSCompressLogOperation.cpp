#include "kits/analytics/INSCompressLogOperation.h"

#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSLogger.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/RegularFile.h"

INSCompressLogOperation::INSCompressLogOperation(std::string uncompressedLogURL,
                                                 std::string compressedLogURL,
                                                 std::shared_ptr<platform::GzipWriter> writer)
    : uncompressedLogURL_(std::move(uncompressedLogURL)),
      compressedLogURL_(std::move(compressedLogURL)),
      writer_(std::move(writer)) {}

std::string INSCompressLogOperation::compressedURLForUncompressedURL(
    const std::string& uncompressedLogURL) {
    return INSFileUtils::replacingPathExtension(uncompressedLogURL, "gz");
}

void INSCompressLogOperation::main() {
    success_ = false;
    INSLogger& logger = INSLogger::sharedLogger();
    // One look at each name: the log is read (only a regular file, without waiting: a FIFO in a
    // log's place is refused at once instead of stopping the event queue), and the stream's name
    // is looked at once. Each lookup of a long path is a noticeable part of a log's cost.
    platform::RegularFileRead log = platform::readRegularFile(uncompressedLogURL_, kMaximumLogSize);
    if (log.outcome == platform::RegularFileRead::Outcome::Missing) {
        logger.log("Error: attempting to compress nonexistent file: %s",
                   uncompressedLogURL_.c_str());
        return;
    }
    // Only whole streams are renamed into place, so an existing one is an earlier attempt's
    // finished work.
    const platform::PathKind existing = platform::pathStatus(compressedLogURL_).kind;
    if (existing != platform::PathKind::Missing) {
        success_ = existing == platform::PathKind::Other;
        return;
    }
    std::string error;
    if (!log.ok()) {
        // An unreadable log stays where it is for a later attempt; it never becomes an empty
        // upload.
        logger.log("Failed to read file at %s: %s", uncompressedLogURL_.c_str(),
                   log.reason.c_str());
        return;
    }
    const std::string& content = log.bytes;
    // The temporary name's extension is none of the pipeline's, so a clean-up after a crash
    // here removes it.
    const std::string temporary = compressedLogURL_ + ".tmp";
    platform::removeFile(temporary);
    if (!writer_) writer_ = std::make_shared<platform::GzipWriter>();
    if (!writer_->writeFile(temporary, content, kFileMode, &error) ||
        !platform::moveWithoutReplacing(temporary, compressedLogURL_, &error)) {
        platform::removeFile(temporary);
        logger.log("Failed to compress file at %s", uncompressedLogURL_.c_str());
        return;
    }
    success_ = true;
}
