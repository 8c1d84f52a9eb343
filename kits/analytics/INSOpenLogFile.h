#pragma once
// The events log file the event queue is appending to, kept open between the events of one file
// so that a turn of the queue costs one write instead of an open, a write and a close. Asking for
// another path closes the previous file; a file that was removed or replaced under it (the
// clean-up, a disabled kit removing every log) is opened afresh by name.
//
// A file this writer made is also kept in memory as it is written, so that the log's
// compression, right after its rotation, does not read back from the disk what was just written
// there (a large share of a small log's cost). A file it found already there is not: only the
// disk knows all of its lines.
//
// Thread: the controller's event queue only (one writer at a time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/AppendFile.h"

class INSOpenLogFile {
public:
    // Log files hold user data: owner only.
    static constexpr mode_t kLogFileMode = 0600;
    // Far beyond any log the rotation lets grow: a larger one is read back from the disk instead
    // of being kept twice.
    static constexpr std::uint64_t kMaximumKeptContent = 1024 * 1024;

    // The open file for path, null (and the reason) when it cannot be opened. *created says
    // whether it was made by this call, that is whether it still needs its first line.
    platform::AppendFile* fileForPath(const std::string& path, bool* created,
                                      std::string* error = nullptr);
    // Appends record whole to the file last asked for (AppendFile::appendRecord).
    bool appendRecord(std::string_view record, std::string* error = nullptr);
    // The length of path when it is the open file (what this writer wrote to it); nothing for any
    // other path.
    std::optional<std::uint64_t> sizeOf(const std::string& path) const;
    // Closes path when it is the open file, which is then finished: its whole content when this
    // writer made it and kept it; nothing otherwise.
    std::optional<std::string> finish(const std::string& path);
    // Closes the file after a failed write, so that the next event looks at the disk afresh.
    void close();

private:
    platform::AppendFile file_;
    // Everything in file_ when keptWhole_ (this writer made it, and it is small enough).
    std::string content_;
    bool keptWhole_ = false;
};
