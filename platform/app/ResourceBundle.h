#pragma once
// Finds the application's resources (tones and other generated files) on disk: the build
// tree's resource folder when the running executable lies inside the build tree, the installed
// data folder (<datadir>/orvane, found relative to the executable) otherwise.
//
// Thread: any; main() is created once on first use.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

class ResourceBundle {
public:
    explicit ResourceBundle(std::filesystem::path root);

    // The bundle of the running executable.
    static const ResourceBundle& main();

    const std::filesystem::path& resourceRoot() const { return root_; }

    // The path of "<subdirectory>/<name>.<extension>" when that regular file exists. Names and
    // subdirectories are plain names: separators or "." / ".." parts answer nothing.
    std::optional<std::filesystem::path> pathForResource(
        const std::string& name, const std::string& extension,
        const std::string& subdirectory = {}) const;

    // Installed, the executable's folder holds no Info.plist: the main bundle (platform::Bundle)
    // is then this bundle's folder, which holds it. ORVANE_BUNDLE_PATH, when set, still wins.
    // Called once at start-up, before anything reads the main bundle.
    static void useAsMainBundleWhenInstalled();

    // Which root an executable at executablePath uses; a relative installedResources is taken
    // from the executable's folder.
    static std::filesystem::path rootForExecutable(const std::filesystem::path& executablePath,
                                                   const std::filesystem::path& buildTree,
                                                   const std::filesystem::path& buildResources,
                                                   const std::filesystem::path& installedResources);

private:
    std::filesystem::path root_;
};

}  // namespace platform
