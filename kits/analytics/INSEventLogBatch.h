#pragma once
// The lines of the events one turn of the event queue takes for one log file, written with one
// write: a burst of events costs a system call per turn rather than one per event. Nothing is held
// back beyond the turn: the controller writes the batch before the log is rotated and before the
// turn ends, so an event spends no longer in memory than it did waiting in the queue.
//
// The lines are those of INSWriteEventOperation. The metadata line (made with the batch's first
// event's time stamp) leads the record when the write creates the file, and is made only then;
// like a single event's, the batch is refused when that line cannot be made. A record that cannot
// be written whole is cut back, and a file the write created but could not fill is removed again.
//
// Thread: the controller's event queue only.

#include <cstdint>
#include <optional>
#include <string>

#include "kits/analytics/INSEvent.h"

class INSOpenLogFile;

class INSEventLogBatch {
public:
    // knownAbsent: the caller knows that nothing is at path yet (a name it has just made up), so
    // the first record needs not look at the disk; the write still creates the file only when it
    // is not there, and gives it its first line only then.
    INSEventLogBatch(INSOpenLogFile& openLogFile, std::string path,
                     const INSMetadataSerializable& metadata, bool knownAbsent = false);

    // Adds the event's line; false (nothing added) when the line, or the batch's metadata line,
    // cannot be made.
    bool add(const INSEvent& event);
    bool empty() const { return lines_.empty(); }
    // The log's length once the lines added so far are written.
    std::uint64_t size() const;
    // Writes the lines added, if any, as one record and empties the batch; true when they were
    // written whole.
    bool write();

private:
    std::uint64_t sizeOnDisk(bool* exists) const;
    // Looks at the log once per record: the size asked before the first line and the first line
    // itself share one look (a new log's name is otherwise looked up twice).
    void measure() const;

    INSOpenLogFile& openLogFile_;
    std::string path_;
    const INSMetadataSerializable& metadata_;
    std::string lines_;
    // The payload's text on its way into lines_, one buffer for every line of the record.
    std::string scratch_;
    INSEvent::Date firstTimestamp_{};
    // Made only when the record creates the log.
    std::optional<std::string> metadataLine_;
    mutable std::uint64_t baseSize_ = 0;
    mutable bool willCreate_ = false;
    mutable bool measured_ = false;
    bool knownAbsent_ = false;
};
