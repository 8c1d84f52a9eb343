/*
 * Sorts an error text from the left-behind list into a ListTrouble by searching it for known
 * phrases. The first group that matches decides, so the order of the checks below is part of the
 * result. An error with no known phrase becomes Other.
 */
#include "platform/app/secrets/ListTrouble.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
bool says(const std::string& error, const char* words) {
    return error.find(words) != std::string::npos;
}
bool saysErrno(const std::string& error, int code) {
    return says(error, std::strerror(code));
}
}  // namespace

ListTrouble listTroubleOf(const std::string& error) {
    if (error.empty()) return ListTrouble::None;
    // The system's words first: a file that cannot be read for a disk's error is that error.
    if (saysErrno(error, ENOSPC)) return ListTrouble::DiskFull;
    if (saysErrno(error, EDQUOT)) return ListTrouble::Quota;
    if (saysErrno(error, EROFS)) return ListTrouble::ReadOnly;
    if (saysErrno(error, EIO)) return ListTrouble::IoError;
    // The list's own words (SecretStoreLeftBehind.cpp).
    if (says(error, "stayed locked by another process") || says(error, kListEntryHeldByAnother))
        return ListTrouble::Busy;
    // Busy is checked before CutShort, Untrusted and Unreadable, so a text carrying phrases of two
    // of these groups answers the earlier group.
    if (says(error, "cut short")) return ListTrouble::CutShort;
    if (says(error, "cannot be trusted") || says(error, "is a symbolic link") ||
        says(error, "is not a regular file") || says(error, "is not a folder") ||
        says(error, "belongs to another user") || says(error, "may be written by other users"))
        return ListTrouble::Untrusted;
    // A file too large to read counts as Unreadable, the same as one that cannot be opened or
    // examined.
    if (says(error, "cannot be read") || says(error, "cannot be opened") ||
        says(error, "cannot be examined") || says(error, "is larger than"))
        return ListTrouble::Unreadable;
    return ListTrouble::Other;
}

}  // namespace platform
