#pragma once
// Plain questions about paths and one-shot file operations: does something exist there and what
// is it, read a whole file, remove one file, list a directory tree. Files that must survive a
// crash are written with AtomicFile.h instead.
//
// Thread: any; every call works on the file system afresh and keeps nothing. Errors come back as
// text (the system's reason), for the caller's log line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class PathKind {
    Missing,    // nothing there, or a component of the path is not a directory
    Directory,  // a directory (symbolic links followed)
    Other,      // a regular file or anything else that is not a directory
    Unknown,    // something may be there, but it cannot be looked at (no permission, I/O error)
};

struct PathStatus {
    PathKind kind = PathKind::Missing;
    std::string error;  // why the path could not be looked at; empty unless kind is Unknown
};

PathStatus pathStatus(const std::string& path);

// True when something (of any kind) can be looked at at path.
bool pathExists(const std::string& path);

// True when the file at path can be opened for reading; false with the reason otherwise.
bool canOpenForReading(const std::string& path, std::string* error = nullptr);

// The whole content of the file at path; nothing (and the reason) when it cannot be opened or a
// read fails part-way, as for a directory.
std::optional<std::string> readFile(const std::string& path, std::string* error = nullptr);

// The content of the regular file at path when it holds at most maxBytes; nothing (and the
// reason) otherwise. The bytes-only form of readRegularFile (RegularFile.h): a symbolic link, a
// FIFO or a device in the file's place is refused at once, a larger file before a byte of it is
// read.
std::optional<std::string> readFileUpTo(const std::string& path, std::uint64_t maxBytes,
                                        std::string* error = nullptr);

// Removes the file (not a directory) at path. True when nothing is left there, also when nothing
// was there to begin with; false and the reason otherwise.
bool removeFile(const std::string& path, std::string* error = nullptr);

// The names of directory's direct entries ("." and ".." left out), sorted, so callers that walk
// a directory act in the same order on every run. Empty (and the reason) when it cannot be read.
std::vector<std::string> listDirectory(const std::string& directory, std::string* error = nullptr);

// The size in bytes of what is at path (symbolic links followed); nothing and the reason when it
// cannot be looked at.
std::optional<std::uint64_t> fileSize(const std::string& path, std::string* error = nullptr);

// When the item at path was made (its birth time where the file system keeps one, else its last
// change of content); nothing and the reason when it cannot be looked at.
std::optional<std::chrono::system_clock::time_point> fileCreationTime(const std::string& path,
                                                                      std::string* error = nullptr);
// Moves a file or a directory to "to" (same file system) and never replaces what is there: an
// existing destination fails with the system's "File exists". The check and the move are one
// step (renameat2 with RENAME_NOREPLACE), so two processes cannot both win the same name.
bool moveWithoutReplacing(const std::string& from, const std::string& to,
                          std::string* error = nullptr);

// An advisory lock (flock) on a directory, held by this object's open descriptor until it goes,
// and released by the system when the process dies however it dies. It follows the directory
// through renames. Two holders exclude each other also within one process.
class DirectoryLock {
public:
    // Takes the lock without waiting: null (and the reason) when another holder has it or the
    // directory cannot be opened.
    static std::unique_ptr<DirectoryLock> tryLock(const std::string& directory,
                                                  std::string* error = nullptr);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_;
};

// True when some holder (a live process, or another DirectoryLock of this one) has the lock on
// the directory at path. A path that is not a directory, or cannot be opened, is not held.
bool isDirectoryLocked(const std::string& path);

// Every entry below directory (files and directories at every depth, symbolic links to
// directories not followed), sorted component by component. The walk stops at the first entry
// it cannot read; what it found until then is returned. Empty for a missing or empty directory.
std::vector<std::string> listDirectoryTree(const std::string& directory);

}  // namespace platform
