#pragma once
// Appends one analytics event to an events log file: a plain text file of one record per line,
// whose first line describes the session (the metadata line) and every later line one event.
// A line is "<ms since 1970>\t<name>\t<payload byte count>\t<compact JSON payload>\n".
//
// Both lines are built when the operation is made, on the caller's thread; main() runs on the
// controller's serial event queue. A line is written whole or not at all (a failed write is cut
// back), so every whole line of a log stays readable. The metadata line is written, together
// with the event's, only when this operation creates the file; a file it created but could not
// fill is removed again, so no log ever starts without its metadata line.
//
// Ownership: holds the event; the metadata object is used in the constructor only. The open log
// file (when given) belongs to the controller and is used only on its event queue.

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kits/analytics/INSEvent.h"
#include "platform/runtime/Operation.h"

class INSOpenLogFile;

class INSWriteEventOperation : public platform::Operation {
public:
    using Date = INSEvent::Date;

    // openLogFile null: the file is opened and closed within main().
    INSWriteEventOperation(std::shared_ptr<const INSEvent> event,
                           const INSMetadataSerializable& metadata, std::string logFilePath,
                           std::shared_ptr<INSOpenLogFile> openLogFile = nullptr);

    // The line without its "\n"; nothing when there is no payload or it cannot be serialised.
    static std::optional<std::string> logLineWithTimestamp(
        Date timestamp, const std::string& eventName, const std::optional<nlohmann::json>& payload);
    // The same line appended to out; false, with out as it was, when the payload is null or
    // cannot be serialised. scratch holds the payload's text on the way, so that a writer of
    // many lines reuses one buffer for it (and out) instead of making two strings a line.
    static bool appendLogLine(std::string& out, std::string& scratch, Date timestamp,
                              const std::string& eventName, const nlohmann::json& payload);
    static std::optional<std::string> generateFormattedLogLineWithEvent(const INSEvent& event);
    static std::optional<std::string> generateFormattedLogLineWithMetadata(
        const INSMetadataSerializable& metadata, Date timestamp);
    // Whole milliseconds since 1970 (a fraction is dropped; earlier dates give 0).
    static std::uint64_t millisecondsSince1970(Date date);

    void main() override;

    const std::shared_ptr<const INSEvent>& event() const { return event_; }
    const std::string& logFileUrl() const { return logFilePath_; }
    const std::optional<std::string>& formattedEvent() const { return formattedEvent_; }
    const std::optional<std::string>& formattedMetadata() const { return formattedMetadata_; }
    // Read after the operation has finished.
    bool success() const { return success_.load(); }

private:
    bool writeData(INSOpenLogFile& file, bool preexistingFile);
    bool appendRecord(const std::string& record, INSOpenLogFile& file);

    std::shared_ptr<const INSEvent> event_;
    std::string logFilePath_;
    std::shared_ptr<INSOpenLogFile> openLogFile_;
    std::optional<std::string> formattedEvent_;
    std::optional<std::string> formattedMetadata_;
    std::atomic<bool> success_{false};
};
