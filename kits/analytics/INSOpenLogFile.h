#pragma once
// The events log file the event queue is appending to, kept open between the events of one file
// so that a turn of the queue costs one write instead of an open, a write and a close. Asking for
// another path closes the previous file; a file that was removed or replaced under it (the clean-up, a
// disabled kit removing every log) is opened afresh by name.
//
// Thread: the controller's event queue only (one writer at a time).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/os/AppendFile.h"

class INSOpenLogFile {
public:
    // Log files hold user data: owner only.
    static constexpr mode_t kLogFileMode = 0600;

    // The open file for path, null (and the reason) when it cannot be opened. *created says
    // whether it was made by this call, that is whether it still needs its first line.
    platform::AppendFile* fileForPath(const std::string& path, bool* created,
                                      std::string* error = nullptr);
    // The length of path when it is the open file (what this writer wrote to it); nothing for any
    // other path.
    std::optional<std::uint64_t> sizeOf(const std::string& path) const;
    // Closes the file after a failed write, so that the next event looks at the disk afresh.
    void close();

private:
    platform::AppendFile file_;
};
