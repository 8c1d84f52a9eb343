#include "kits/analytics/INSWriteEventOperation.h"

#include <fmt/format.h>

#include <iterator>

#include "kits/analytics/INSLogger.h"
#include "kits/analytics/INSOpenLogFile.h"
#include "platform/os/AppendFile.h"
#include "platform/os/Files.h"

namespace {

constexpr const char* kLabel = "WriteOperation";

}  // namespace

INSWriteEventOperation::INSWriteEventOperation(std::shared_ptr<const INSEvent> event,
                                               const INSMetadataSerializable& metadata,
                                               std::string logFilePath,
                                               std::shared_ptr<INSOpenLogFile> openLogFile)
    : event_(std::move(event)),
      logFilePath_(std::move(logFilePath)),
      openLogFile_(std::move(openLogFile)) {
    if (event_) {
        formattedEvent_ = generateFormattedLogLineWithEvent(*event_);
        formattedMetadata_ = generateFormattedLogLineWithMetadata(metadata, event_->timestamp());
    }
}

std::uint64_t INSWriteEventOperation::millisecondsSince1970(Date date) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> INSWriteEventOperation::logLineWithTimestamp(
    Date timestamp, const std::string& eventName, const std::optional<nlohmann::json>& payload) {
    if (!payload) return std::nullopt;
    std::string line;
    std::string json;
    if (!appendLogLine(line, json, timestamp, eventName, *payload)) return std::nullopt;
    return line;
}

bool INSWriteEventOperation::appendLogLine(std::string& out, std::string& scratch, Date timestamp,
                                           const std::string& eventName,
                                           const nlohmann::json& payload) {
    if (payload.is_null()) return false;
    scratch.clear();
    try {
        // Invalid UTF-8 in a string is refused rather than written as a line nobody can parse.
        // The serialiser writes into scratch as it stands (dump() would make a new string).
        nlohmann::detail::serializer<nlohmann::json> serializer(
            nlohmann::detail::output_adapter<char>(scratch), ' ',
            nlohmann::json::error_handler_t::strict);
        serializer.dump(payload, false, false, 0);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\t", millisecondsSince1970(timestamp),
                   eventName, scratch.size());
    out += scratch;
    return true;
}

std::optional<std::string> INSWriteEventOperation::generateFormattedLogLineWithEvent(
    const INSEvent& event) {
    return logLineWithTimestamp(event.timestamp(), event.name(), event.dictionaryRepresentation());
}

std::optional<std::string> INSWriteEventOperation::generateFormattedLogLineWithMetadata(
    const INSMetadataSerializable& metadata, Date timestamp) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count();
    return logLineWithTimestamp(timestamp, metadata.eventName(),
                                metadata.dictionaryRepresentationWithStartTime(
                                    seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)));
}

void INSWriteEventOperation::main() {
    success_ = false;
    // Nothing to write: not even the metadata line, so no log starts without an event.
    if (!formattedEvent_ || !formattedMetadata_) return;
    // A directory in the log's place is refused by the open, with nothing written.

    INSOpenLogFile ownFile;
    INSOpenLogFile& logFile = openLogFile_ ? *openLogFile_ : ownFile;
    bool created = false;
    platform::AppendFile* file = logFile.fileForPath(logFilePath_, &created);
    if (file == nullptr) return;
    const bool written = writeData(logFile, !created);
    if (!written) {
        logFile.close();
        // A file made here that did not get its first lines would be read later as a log
        // without metadata: take it away again.
        if (created) platform::removeFile(logFilePath_);
    }
    if (!openLogFile_ && file->isOpen()) {
        std::string error;
        if (!file->close(&error)) {
            INSLogger::sharedLogger().logWithLabel(kLabel, "Failed to close file, error: %s",
                                                   error.c_str());
            return;
        }
    }
    success_ = written;
}

bool INSWriteEventOperation::writeData(INSOpenLogFile& file, bool preexistingFile) {
    if (preexistingFile) return appendRecord(*formattedEvent_ + "\n", file);
    // The first two lines go as one record: a log never holds its metadata line alone.
    return appendRecord(*formattedMetadata_ + "\n" + *formattedEvent_ + "\n", file);
}

bool INSWriteEventOperation::appendRecord(const std::string& record, INSOpenLogFile& file) {
    std::string error;
    if (file.appendRecord(record, &error)) return true;
    INSLogger::sharedLogger().logWithLabel(kLabel, "Failed to write: %s\n", error.c_str());
    return false;
}
