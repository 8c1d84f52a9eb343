#include "kits/analytics/INSCompressLogOperation.h"

#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSLogger.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/RegularFile.h"

INSCompressLogOperation::INSCompressLogOperation(std::string uncompressedLogURL,
                                                 std::string compressedLogURL,
                                                 std::shared_ptr<platform::GzipWriter> writer,
                                                 std::optional<std::string> writtenContent)
    : uncompressedLogURL_(std::move(uncompressedLogURL)),
      compressedLogURL_(std::move(compressedLogURL)),
      writer_(std::move(writer)),
      writtenContent_(std::move(writtenContent)) {}

std::string INSCompressLogOperation::compressedURLForUncompressedURL(
    const std::string& uncompressedLogURL) {
    return INSFileUtils::replacingPathExtension(uncompressedLogURL, "gz");
}

void INSCompressLogOperation::main() {
    success_ = false;
    compressedContent_.reset();
    INSLogger& logger = INSLogger::sharedLogger();
    // The log this run has just finished: its bytes are at hand, and one look at its name tells
    // that it is still there as written. Its compressed copy cannot be there yet (the name is
    // this run's own); the rename into place would find one anyway.
    if (writtenContent_ && platform::fileSize(uncompressedLogURL_) == writtenContent_->size()) {
        success_ = compress(*writtenContent_);
        return;
    }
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
    if (!log.ok()) {
        // An unreadable log stays where it is for a later attempt; it never becomes an empty
        // upload.
        logger.log("Failed to read file at %s: %s", uncompressedLogURL_.c_str(),
                   log.reason.c_str());
        return;
    }
    success_ = compress(log.bytes);
}

bool INSCompressLogOperation::compress(const std::string& content) {
    // The temporary name's extension is none of the pipeline's, so a clean-up after a crash
    // here removes it.
    const std::string temporary = compressedLogURL_ + ".tmp";
    if (!writer_) writer_ = std::make_shared<platform::GzipWriter>();
    std::string error;
    bool made = writer_->writeFile(temporary, content, kFileMode, &error);
    if (!made && platform::pathExists(temporary)) {
        // An attempt that was stopped part-way left its temporary file: this one takes the name.
        platform::removeFile(temporary);
        made = writer_->writeFile(temporary, content, kFileMode, &error);
    }
    if (made && platform::moveWithoutReplacing(temporary, compressedLogURL_, &error)) {
        compressedContent_.emplace(writer_->lastWrittenStream());
        return true;
    }
    if (made) {
        platform::removeFile(temporary);
        // A stream already in place is whole (only whole streams are renamed there).
        if (platform::pathStatus(compressedLogURL_).kind == platform::PathKind::Other) return true;
    }
    INSLogger::sharedLogger().log("Failed to compress file at %s", uncompressedLogURL_.c_str());
    return false;
}
