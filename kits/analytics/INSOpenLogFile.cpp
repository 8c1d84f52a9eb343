#include "kits/analytics/INSOpenLogFile.h"

platform::AppendFile* INSOpenLogFile::fileForPath(const std::string& path, bool* created,
                                                  std::string* error) {
    if (file_.isOpen() && file_.path() == path && file_.isStillLinked()) {
        *created = false;
        return &file_;
    }
    file_.close();
    if (!file_.open(path, kLogFileMode, created, error)) return nullptr;
    return &file_;
}

void INSOpenLogFile::close() {
    file_.close();
}

std::optional<std::uint64_t> INSOpenLogFile::sizeOf(const std::string& path) const {
    if (!file_.isOpen() || file_.path() != path) return std::nullopt;
    return file_.size();
}
