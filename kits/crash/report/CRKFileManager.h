#pragma once
// The crash kit's report tree and every create, move, remove and listing it does on report files
// after launch. Each failure is logged here once and answered as a plain true/false; listings
// skip names beginning with "." (a run directory being set up is hidden that way).
//
//   <caches>/com.crashkit.data/<escaped bundle identifier>/      rootPath (also holds "analytics")
//     v3/                                                        structurePath
//       active/<execution identifier>/   one directory per run: its records, "sdk.log" and,
//                                        until its first main-loop turn, "launchmarker"
//       pending/  processing/  prepared/
//
// Directories are made 0700 and files 0600: reports hold user identifiers. A run directory is
// locked (flock) by the process that writes it; the directory-wide operations leave entries that
// another live holder has locked alone, so two instances never remove or move each other's runs.
// Moves never replace an existing destination.
//
// Without a usable bundle identifier (empty, or one that could climb out of the tree) the
// manager has no root: every path is empty and every operation fails without touching anything.
//
// Thread: any; no mutable state after construction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/Files.h"

// This run's report directory and the lock that marks it as owned by a live process.
struct CRKRunDirectory {
    std::string path;
    std::shared_ptr<platform::DirectoryLock> lock;
};

class CRKFileManager {
public:
    static constexpr const char* kLaunchMarkerName = "launchmarker";

    // What follows the last "/" of path (all of it without one).
    static std::string lastPathComponent(const std::string& path);
    // bundleIdentifier with every "/" replaced by "_", when it may name a directory and a URL
    // path component: not empty, no "..", no control characters. Nothing otherwise.
    static std::optional<std::string> checkedBundleIdentifier(const std::string& bundleIdentifier);

    // The tree for the main bundle under the user's caches directory.
    CRKFileManager();
    // The tree under cachesDirectory for a raw bundle identifier (checked and escaped here).
    CRKFileManager(const std::string& cachesDirectory,
                   const std::optional<std::string>& bundleIdentifier);

    bool isUsable() const { return !rootPath_.empty(); }
    const std::string& rootPath() const { return rootPath_; }
    std::string structurePath() const;
    std::string activePath() const;
    std::string pendingPath() const;
    std::string processingPath() const;
    std::string preparedPath() const;

    bool createDirectoryAtPath(const std::string& path) const;
    // Removes a file or a whole tree; a missing item is a failure.
    bool removeItemAtPath(const std::string& path) const;
    // Every listed entry not held by a live process; true when all of them went (also for an
    // empty or missing directory).
    bool removeContentsOfDirectoryAtPath(const std::string& directory) const;
    // Moves path to directory/<last component of path>; never replaces.
    bool moveItemAtPath(const std::string& path, const std::string& directory) const;
    // Direct entries in name order, hidden names skipped: (full path, extension without dot).
    void enumerateFilesInDirectory(
        const std::string& directory,
        const std::function<void(const std::string& path, const std::string& extension)>& block)
        const;
    // Stops at the first failed move; entries held by a live process are left where they are.
    bool moveItemsFromDirectory(const std::string& source, const std::string& destination) const;
    std::optional<std::uint64_t> fileSizeAtPath(const std::string& path) const;
    std::vector<std::string> contentsOfDirectory(const std::string& directory) const;
    std::vector<std::string> activePathContents() const;
    std::vector<std::string> processingPathContents() const;
    std::vector<std::string> preparedPathContents() const;

    // Creates active, processing and prepared (0700, parents included); stops at the first
    // failure.
    bool prepareForNewLaunch() const;
    // Makes active/<identifier> and locks it before it becomes visible under its name, so no
    // other instance can take it for a leftover; nothing when the identifier is not a plain name
    // or the directory cannot be made.
    std::optional<CRKRunDirectory> setupNewPathForExecutionIdentifier(
        const std::string& executionIdentifier) const;
    // When the legacy layout is present (root/"sendable"), removes it: every entry of the root
    // except "v3" and "analytics". Meant to run before this run's directories are made.
    void removeLegacyDirectories() const;

    bool moveProcessingContentsToPrepared() const;
    bool movePendingToProcessing() const;
    bool removeContentsOfProcessingPath() const;
    bool removeContentsOfPendingPath() const;
    // Empties processing, pending, prepared and active, attempting all four.
    bool removeContentsOfAllPaths() const;

private:
    std::string rootPath_;
};
