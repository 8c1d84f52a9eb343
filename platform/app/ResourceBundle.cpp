/*
 * Locates the application's resource folder from where the running executable lies, and resolves
 * resource names to paths under it. main() builds one bundle on first use, passing /proc/self/exe
 * and the build-time folders through rootForExecutable. pathForResource joins only names that pass
 * isPlainName, so no name adds a separator or climbs a level. It answers a path only for an
 * existing regular file.
 */
#include "platform/app/ResourceBundle.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "platform/os/Bundle.h"

namespace platform {
namespace {

// A plain name is exactly one path element: "tone" passes, while "a/b", ".." and "" do not.
bool isPlainName(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.lexically_normal();
    auto d = dir.lexically_normal();
    // Compares whole path elements lexically, without resolving links: dir "/a/b" holds "/a/b/c"
    // but not "/a/bc".
    auto [dirEnd, pathIt] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
    // A trailing separator leaves an empty last element in d.
    return dirEnd == d.end() || (std::next(dirEnd) == d.end() && dirEnd->empty());
}

}  // namespace

ResourceBundle::ResourceBundle(std::filesystem::path root) : root_(std::move(root)) {}

const ResourceBundle& ResourceBundle::main() {
    static const ResourceBundle bundle = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // A failed readlink gives an empty path, which selects the installed folder as given.
        return ResourceBundle(rootForExecutable(ec ? std::filesystem::path() : exe,
                                                ORVANE_BUILD_TREE, ORVANE_BUILD_RESOURCES,
                                                ORVANE_INSTALLED_RESOURCES));
    }();
    return bundle;
}

std::filesystem::path ResourceBundle::rootForExecutable(
    const std::filesystem::path& executablePath, const std::filesystem::path& buildTree,
    const std::filesystem::path& buildResources, const std::filesystem::path& installedResources) {
    if (!executablePath.empty() && !buildTree.empty() && isInside(executablePath, buildTree)) {
        return buildResources;
    }
    // A relative installed folder is the installed executable's, wherever the tree was put.
    if (installedResources.is_relative() && !executablePath.empty()) {
        // Example: the executable /opt/x/bin/orvane with "../share/orvane" gives
        // /opt/x/share/orvane.
        return (executablePath.parent_path() / installedResources).lexically_normal();
    }
    return installedResources;
}

void ResourceBundle::useAsMainBundleWhenInstalled() {
    if (const char* chosen = std::getenv("ORVANE_BUNDLE_PATH"); chosen != nullptr && *chosen) {
        return;
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the executable is unknown, or an Info.plist lies beside it, the main bundle is left
    // alone.
    if (ec || std::filesystem::is_regular_file(exe.parent_path() / "Info.plist", ec)) return;
    const auto& root = main().resourceRoot();
    if (std::filesystem::is_regular_file(root / "Info.plist", ec)) {
        Bundle::setMainBundlePath(root.string());
    }
}

std::optional<std::filesystem::path> ResourceBundle::pathForResource(
    const std::string& name, const std::string& extension, const std::string& subdirectory) const {
    if (!isPlainName(name) || (!extension.empty() && !isPlainName(extension))) return {};
    if (!subdirectory.empty() && !isPlainName(subdirectory)) return {};
    auto path = root_;
    if (!subdirectory.empty()) path /= subdirectory;
    // Example: "tone", "wav" and "sounds" give <root>/sounds/tone.wav; an empty extension uses the
    // name alone.
    path /= extension.empty() ? name : name + "." + extension;
    std::error_code ec;
    // The error_code form does not throw: a missing file, a directory or an error all answer
    // nothing.
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    return path;
}

}  // namespace platform
