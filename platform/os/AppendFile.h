#pragma once
// A file that only grows by whole records, such as a log of one line per event: opened for
// appending (created with a mode when missing), each record written whole or not at all.
//
// A record that cannot be written whole (a full disk, an I/O error) is cut off again, so the
// file ends at the last whole record and the next record does not get glued to a fragment.
// Interrupted and partial writes are continued.
//
// An AppendFile owns its descriptor and closes it when destroyed. Thread: one writer at a time.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens path for appending, creating it with mode when it is missing; *created says whether
    // this call made it. False (and the reason) when it cannot be opened or is a directory.
    bool open(const std::string& path, mode_t mode, bool* created = nullptr,
              std::string* error = nullptr);
    bool isOpen() const { return descriptor_ >= 0; }
    const std::string& path() const { return path_; }

    // Appends record whole. On failure the file is cut back to its length before the call
    // (when the system allows it) and the reason is given.
    bool appendRecord(std::string_view record, std::string* error = nullptr);

    // True while the file this descriptor writes to still has a name (it was not removed since
    // it was opened).
    bool isStillLinked() const;
    // The file's length as this writer knows it: read when opened, then counted (the file has
    // one writer).
    std::uint64_t size() const { return size_; }

    // False (and the reason) when the system reports an error on closing.
    bool close(std::string* error = nullptr);

private:
    int descriptor_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
};

}  // namespace platform
