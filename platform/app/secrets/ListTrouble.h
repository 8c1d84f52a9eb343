#pragma once
// Why a left-behind list's file (SecretStoreLeftBehind.h) could not be written or read, told from
// the error text its calls gave: what a person is told, and the step that helps, follow from it.
// The list builds its texts with the system's own words for an error (strerror(), in this
// process's locale), so the system's words are what is looked for here, in the same locale.
//
// Thread: any.

#include <string>

namespace platform {

enum class ListTrouble {
    None,        // no error
    DiskFull,    // no space left on the disk
    Quota,       // the person's disk quota is used up
    ReadOnly,    // the disk (or the folder's file system) can only be read
    IoError,     // the disk reported an error
    Busy,        // the list's lock held past its bound, or its entry held by another instance
    Untrusted,   // the folder or the file is not one that can be trusted (a link, another user's,
                 // writable by others, not a regular file)
    CutShort,    // the file ends before its end line, or is empty
    Unreadable,  // another reason the file cannot be read (too large, a read error)
    Other,       // another reason it could not be written
};

ListTrouble listTroubleOf(const std::string& error);

// The words SignInCredentials uses for a write not made because another instance held the
// listed entry past the write's wait (listTroubleOf() answers Busy for them).
inline constexpr char kListEntryHeldByAnother[] = "its entry is held by another instance";

}  // namespace platform
