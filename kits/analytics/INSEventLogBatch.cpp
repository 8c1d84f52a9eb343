#include "kits/analytics/INSEventLogBatch.h"

#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSOpenLogFile.h"
#include "kits/analytics/INSWriteEventOperation.h"
#include "platform/os/Files.h"

INSEventLogBatch::INSEventLogBatch(INSOpenLogFile& openLogFile, std::string path,
                                   const INSMetadataSerializable& metadata, bool knownAbsent)
    : openLogFile_(openLogFile),
      path_(std::move(path)),
      metadata_(metadata),
      knownAbsent_(knownAbsent) {}

std::uint64_t INSEventLogBatch::sizeOnDisk(bool* exists) const {
    // The open log's length is known without asking the disk.
    if (const std::optional<std::uint64_t> known = openLogFile_.sizeOf(path_)) {
        *exists = true;
        return *known;
    }
    if (knownAbsent_) {
        *exists = false;
        return 0;
    }
    *exists = platform::pathExists(path_);
    return *exists ? INSFileUtils::fileSizeAtURL(path_) : 0;
}

bool INSEventLogBatch::add(const INSEvent& event) {
    const size_t before = lines_.size();
    if (!INSWriteEventOperation::appendLogLine(lines_, scratch_, event.timestamp(), event.name(),
                                               event.dictionaryRepresentation())) {
        return false;
    }
    lines_ += '\n';
    if (before > 0) return true;
    firstTimestamp_ = event.timestamp();
    measure();
    // The session's line is made only for a log this record creates (for one already there, this
    // session's line was made when it was created).
    if (willCreate_) {
        metadataLine_ = INSWriteEventOperation::generateFormattedLogLineWithMetadata(
            metadata_, firstTimestamp_);
        if (!metadataLine_) {
            lines_.clear();
            return false;
        }
    }
    return true;
}

void INSEventLogBatch::measure() const {
    if (measured_) return;
    bool exists = false;
    baseSize_ = sizeOnDisk(&exists);
    willCreate_ = !exists;
    measured_ = true;
}

std::uint64_t INSEventLogBatch::size() const {
    if (lines_.empty()) {
        measure();
        return baseSize_;
    }
    return baseSize_ + (willCreate_ ? metadataLine_->size() + 1 : 0) + lines_.size();
}

bool INSEventLogBatch::write() {
    if (lines_.empty()) return true;
    std::string lines;
    lines.swap(lines_);
    measured_ = false;
    // The next record finds the file this one made (or looks again after a failure).
    knownAbsent_ = false;
    // The next record's first event starts afresh (should the log be gone by then).
    std::optional<std::string> metadataLine = std::move(metadataLine_);
    metadataLine_.reset();
    bool created = false;
    if (openLogFile_.fileForPath(path_, &created) == nullptr) return false;
    // The file is made by this write when it did not exist: its first line describes the session.
    if (created) {
        if (!metadataLine) {
            metadataLine = INSWriteEventOperation::generateFormattedLogLineWithMetadata(
                metadata_, firstTimestamp_);
        }
        if (!metadataLine) {
            openLogFile_.close();
            platform::removeFile(path_);
            return false;
        }
        lines.insert(0, *metadataLine + "\n");
    }
    std::string error;
    if (openLogFile_.appendRecord(lines, &error)) return true;
    INSLogger::sharedLogger().logWithLabel("WriteOperation", "Failed to write: %s\n",
                                           error.c_str());
    openLogFile_.close();
    // A file made here that did not get its first lines would be read later as a log without
    // metadata: take it away again.
    if (created) platform::removeFile(path_);
    return false;
}
