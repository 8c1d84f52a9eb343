/*
 * Builds and keeps the on-disk tree under the user caches directory: a root named by the checked
 * bundle identifier, then a "v3" structure holding active, pending, processing and prepared
 * directories, and moves and removals between them. Each path getter returns an empty string
 * unless the manager is usable, and the helpers treat an empty path as a failure, so an unusable
 * manager only logs. Run directories in active are made under a hidden name, locked, then renamed.
 * Bulk moves and removals skip any entry a running process holds locked, and listings leave out
 * names beginning with a dot.
 */
#include "kits/crash/report/CRKFileManager.h"

#include <fmt/format.h>

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Bundle.h"
#include "platform/os/UserDirectories.h"

namespace {

// Owner-only access: read, write and search for the owner, nothing for anyone else.
constexpr mode_t kDirectoryMode = 0700;

std::string extensionOf(const std::string& name) {
    const auto dot = name.find_last_of('.');
    // A leading dot is no extension: ".profile" gives empty, "a.tar.gz" gives "gz", "name." gives
    // empty.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string rootFor(const std::string& caches, const std::optional<std::string>& identifier) {
    // An empty root is the result whenever the caches directory or the identifier is missing or
    // refused.
    if (caches.empty() || !identifier) return {};
    auto escaped = CRKFileManager::checkedBundleIdentifier(*identifier);
    if (!escaped) {
        HSTConsoleLog("[CrashKit:FileManager] Refusing to use the bundle identifier '" +
                      *identifier + "' as a directory name");
        return {};
    }
    return caches + "/com.crashkit.data/" + *escaped;
}

// Whether another live holder owns the entry (a run directory of a running instance).
bool heldElsewhere(const std::string& path) {
    // Only a directory whose lock is held counts; plain files are never held.
    if (!platform::isDirectoryLocked(path)) return false;
    HSTConsoleDebugLog("[CrashKit:FileManager] Leaving " + path + ": a running process holds it");
    return true;
}

}  // namespace

CRKFileManager::CRKFileManager()
    : CRKFileManager(platform::userCachesDirectory(),
                     platform::Bundle::main()->bundleIdentifier()) {}

CRKFileManager::CRKFileManager(const std::string& cachesDirectory,
                               const std::optional<std::string>& bundleIdentifier)
    : rootPath_(rootFor(cachesDirectory, bundleIdentifier)) {}

std::string CRKFileManager::structurePath() const {
    return isUsable() ? rootPath_ + "/v3" : std::string();
}
std::string CRKFileManager::activePath() const {
    return isUsable() ? structurePath() + "/active" : std::string();
}
std::string CRKFileManager::pendingPath() const {
    return isUsable() ? structurePath() + "/pending" : std::string();
}
std::string CRKFileManager::processingPath() const {
    return isUsable() ? structurePath() + "/processing" : std::string();
}
std::string CRKFileManager::preparedPath() const {
    return isUsable() ? structurePath() + "/prepared" : std::string();
}

bool CRKFileManager::createDirectoryAtPath(const std::string& path) const {
    // The message logged when the path is empty.
    std::string error = "no path";
    if (!path.empty() && platform::createDirectories(path, kDirectoryMode, &error)) return true;
    HSTConsoleLog(fmt::format("[FileManager] Unable to create directory {}", error));
    return false;
}

bool CRKFileManager::removeItemAtPath(const std::string& path) const {
    std::string error = "no path";
    if (!path.empty()) {
        // A missing path is a failure, logged as such.
        if (platform::pathStatus(path).kind == platform::PathKind::Missing) {
            error = "No such file or directory";
        } else if (platform::removePath(path, &error)) {
            return true;
        }
    }
    HSTConsoleLog(fmt::format("[FileManager] Failed to remove file '{}' : {}", path, error));
    return false;
}

bool CRKFileManager::removeContentsOfDirectoryAtPath(const std::string& directory) const {
    bool all = true;
    for (const std::string& path : contentsOfDirectory(directory)) {
        if (heldElsewhere(path)) continue;
        // The removal is called before the && so every entry is tried even after one fails.
        all = removeItemAtPath(path) && all;
    }
    return all;
}

bool CRKFileManager::moveItemAtPath(const std::string& path, const std::string& directory) const {
    if (path.empty() || directory.empty()) {
        HSTConsoleLog("[FileManager] Failed to move file, inputs invalid");
        return false;
    }
    std::string error;
    // The item keeps its name in the destination, and an existing entry there makes the move fail.
    if (platform::moveWithoutReplacing(
            path, directory + "/" + CRKFileManager::lastPathComponent(path), &error)) {
        return true;
    }
    HSTConsoleLog(fmt::format("[FileManager] Failed to move file: {} ({})", error, path));
    return false;
}

void CRKFileManager::enumerateFilesInDirectory(
    const std::string& directory,
    const std::function<void(const std::string& path, const std::string& extension)>& block) const {
    if (directory.empty()) return;
    for (const std::string& name : platform::listDirectory(directory)) {
        // Also hides the ".partial" directories still being set up, and "." and "..".
        if (name.empty() || name[0] == '.') continue;
        block(directory + "/" + name, extensionOf(name));
    }
}

bool CRKFileManager::moveItemsFromDirectory(const std::string& source,
                                            const std::string& destination) const {
    for (const std::string& path : contentsOfDirectory(source)) {
        if (heldElsewhere(path)) continue;
        // The first failed move stops the rest; moves already made stay done.
        if (!moveItemAtPath(path, destination)) return false;
    }
    return true;
}

std::optional<std::uint64_t> CRKFileManager::fileSizeAtPath(const std::string& path) const {
    std::string error;
    auto size = platform::fileSize(path, &error);
    if (!size) HSTConsoleLog(fmt::format("[Client] Unable to read file size: {}", error));
    return size;
}

std::vector<std::string> CRKFileManager::contentsOfDirectory(const std::string& directory) const {
    std::vector<std::string> paths;
    enumerateFilesInDirectory(
        directory, [&](const std::string& path, const std::string&) { paths.push_back(path); });
    return paths;
}

std::vector<std::string> CRKFileManager::activePathContents() const {
    return contentsOfDirectory(activePath());
}
std::vector<std::string> CRKFileManager::processingPathContents() const {
    return contentsOfDirectory(processingPath());
}
std::vector<std::string> CRKFileManager::preparedPathContents() const {
    return contentsOfDirectory(preparedPath());
}

bool CRKFileManager::prepareForNewLaunch() const {
    // Stops at the first directory that cannot be made; pending is not made here.
    return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
           createDirectoryAtPath(preparedPath());
}

std::optional<CRKRunDirectory> CRKFileManager::setupNewPathForExecutionIdentifier(
    const std::string& executionIdentifier) const {
    // A leading dot would be hidden from listings like a partial directory, and a slash would
    // leave active.
    if (!isUsable() || executionIdentifier.empty() || executionIdentifier[0] == '.' ||
        executionIdentifier.find('/') != std::string::npos) {
        HSTConsoleLog("[CrashKit:FileManager] Refusing the run directory name '" +
                      executionIdentifier + "'");
        return std::nullopt;
    }
    // Made and locked under a hidden name, then renamed: the directory is never visible to
    // another instance's listing without its lock.
    const std::string hidden = activePath() + "/." + executionIdentifier + ".partial";
    const std::string path = activePath() + "/" + executionIdentifier;
    if (!createDirectoryAtPath(hidden)) return std::nullopt;
    std::string error;
    std::shared_ptr<platform::DirectoryLock> lock =
        platform::DirectoryLock::tryLock(hidden, &error);
    if (!lock || !platform::moveWithoutReplacing(hidden, path, &error)) {
        HSTConsoleLog(fmt::format("[CrashKit:FileManager] Unable to set up {}: {}", path, error));
        // The lock is dropped before its directory is removed.
        lock.reset();
        platform::removePath(hidden);
        return std::nullopt;
    }
    return CRKRunDirectory{path, std::move(lock)};
}

void CRKFileManager::removeLegacyDirectories() const {
    // The legacy layout is recognized only by a "sendable" entry in the root.
    if (!isUsable() || !platform::pathExists(rootPath_ + "/sendable")) return;
    // The legacy layout shares the root with the live tree and the analytics data: only its own
    // entries go.
    bool removed = true;
    std::string failure;
    for (const std::string& name : platform::listDirectory(rootPath_)) {
        // The live tree and the analytics data stay.
        if (name == "v3" || name == "analytics") continue;
        std::string error;
        if (!platform::removePath(rootPath_ + "/" + name, &error)) {
            removed = false;
            // Only the last error is kept for the log line.
            failure = error;
        }
    }
    if (!removed) {
        HSTConsoleLog(fmt::format(
            "[CrashKit:FileManager] Unable to remove legacy directory structure {}", failure));
    }
    HSTConsoleLog(fmt::format("[CrashKit:FileManager] Removed legacy structure at {}", rootPath_));
}

bool CRKFileManager::moveProcessingContentsToPrepared() const {
    return moveItemsFromDirectory(processingPath(), preparedPath());
}
bool CRKFileManager::movePendingToProcessing() const {
    return moveItemsFromDirectory(pendingPath(), processingPath());
}
bool CRKFileManager::removeContentsOfProcessingPath() const {
    return removeContentsOfDirectoryAtPath(processingPath());
}
bool CRKFileManager::removeContentsOfPendingPath() const {
    return removeContentsOfDirectoryAtPath(pendingPath());
}

bool CRKFileManager::removeContentsOfAllPaths() const {
    // Each directory is emptied in its own statement so a failure does not skip the others.
    const bool processing = removeContentsOfProcessingPath();
    const bool pending = removeContentsOfPendingPath();
    const bool prepared = removeContentsOfDirectoryAtPath(preparedPath());
    const bool active = removeContentsOfDirectoryAtPath(activePath());
    return processing && pending && prepared && active;
}

std::optional<std::string> CRKFileManager::checkedBundleIdentifier(
    const std::string& bundleIdentifier) {
    auto escaped = HSTEscapeBundleIdentifier(bundleIdentifier);
    // An escape that fails, or leaves nothing or ".", cannot name a directory.
    if (!escaped || escaped->empty() || *escaped == ".") return std::nullopt;
    // The identifier names a directory and a URL path component: nothing that could climb out
    // of either, and nothing a terminal or a log line would misread.
    if (escaped->find("..") != std::string::npos) return std::nullopt;
    for (unsigned char c : *escaped) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return escaped;
}

std::string CRKFileManager::lastPathComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // "a/b/c.log" gives "c.log"; a path ending in "/" gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
