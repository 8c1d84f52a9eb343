/*
 * Keeps one append handle open across events. For files it created, it also keeps a memory copy of
 * what was appended, so the finished log can be handed on without reading it back from disk.
 */
#include "kits/analytics/INSOpenLogFile.h"

platform::AppendFile* INSOpenLogFile::fileForPath(const std::string& path, bool* created,
                                                  std::string* error) {
    // The open file is reused only while it is on the same path and still linked. Anything else
    // closes it, dropping any kept content, and reopens by name.
    if (file_.isOpen() && file_.path() == path && file_.isStillLinked()) {
        *created = false;
        return &file_;
    }
    close();
    if (!file_.open(path, kLogFileMode, created, error)) return nullptr;
    keptWhole_ = *created;
    return &file_;
}

bool INSOpenLogFile::appendRecord(std::string_view record, std::string* error) {
    if (!file_.appendRecord(record, error)) return false;
    if (keptWhole_) {
        // Past the 1 MiB cap, the copy is abandoned for the rest of this file. Swapping with an
        // empty string frees its buffer, which clear() would keep.
        if (content_.size() + record.size() > kMaximumKeptContent) {
            keptWhole_ = false;
            std::string().swap(content_);
        } else {
            content_.append(record);
        }
    }
    return true;
}

std::optional<std::string> INSOpenLogFile::finish(const std::string& path) {
    if (!file_.isOpen() || file_.path() != path) return std::nullopt;
    std::optional<std::string> content;
    if (keptWhole_ && content_.size() == file_.size()) content = std::move(content_);
    close();
    return content;
}

void INSOpenLogFile::close() {
    file_.close();
    content_.clear();
    keptWhole_ = false;
}

std::optional<std::uint64_t> INSOpenLogFile::sizeOf(const std::string& path) const {
    if (!file_.isOpen() || file_.path() != path) return std::nullopt;
    return file_.size();
}
