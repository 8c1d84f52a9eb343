#pragma once
// The base of every analytics record: a small immutable value with a name, a time, its own
// identifier and a JSON-ready payload. The log writer turns one into a line from timestamp(),
// name() and dictionaryRepresentation(); the controller asks triggersFlush() whether the log is
// rotated right after it; the sampling filter looks at name().
//
// Thread: made on the caller's thread and read on the kit's queue; never changed after it has
// been handed to the kit.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class INSEvent {
public:
    using Date = std::chrono::system_clock::time_point;

    // Now (the kits' clock) and a new UUID string.
    INSEvent();
    virtual ~INSEvent() = default;

    virtual std::string name() const { return "unknown"; }
    virtual Date timestamp() const { return timestamp_; }
    virtual const std::string& identifier() const { return identifier_; }
    // A JSON object; the base event's is empty.
    virtual nlohmann::json dictionaryRepresentation() const { return nlohmann::json::object(); }
    virtual bool triggersFlush() const { return false; }
    // False for an event its maker refused (a custom event without a name). The refusal was
    // logged to the console when the event was made; whoever records events drops an invalid one
    // without writing it, so the log never holds a line that the service cannot read.
    virtual bool isValid() const { return true; }
    // For the kit's diagnostic log.
    virtual std::string description() const;

private:
    Date timestamp_;
    std::string identifier_;
};

// What describes the session a log file belongs to: its first line's event name and payload.
// Implemented by this session's metadata and by the previous run's (for its crash event).
class INSMetadataSerializable {
public:
    virtual ~INSMetadataSerializable() = default;
    virtual std::string eventName() const = 0;
    // startTime: whole seconds since 1970 of the file's first event.
    virtual nlohmann::json dictionaryRepresentationWithStartTime(std::uint64_t startTime) const = 0;
};
