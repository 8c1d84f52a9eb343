/*
 * Checks how the resource bundle picks its root and finds files. rootForExecutable picks the build
 * tree's resource folder when the executable lies inside the build folder, else the install
 * folder, which may be absolute or relative to the executable's folder. pathForResource returns a
 * path only for an existing regular file whose name and subfolder stay inside the root. The last
 * test relies on running from the build tree, where the tones were generated.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/app/ResourceBundle.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::ResourceBundle;

TEST(ResourceBundle, BuildTreeWhenRunFromItInstalledShareOtherwise) {
    const struct {
        const char* exe;
        const char* expected;
    } cases[] = {
        {"/src/orvane/build/app/orvane", "/src/orvane/build/resources"},
        {"/src/orvane/build/tests/signals/test", "/src/orvane/build/resources"},
        {"/usr/bin/orvane", "/usr/share/orvane"},
        {"/src/orvane/build2/app/orvane", "/usr/share/orvane"},  // a sibling, not inside
        {"/src/orvane/app/orvane", "/usr/share/orvane"},
        {"", "/usr/share/orvane"},
    };
    // "build2" starts with the text "build" but is not inside it, so the check must compare whole
    // path components, not string prefixes.
    for (const auto& c : cases) {
        EXPECT_EQ(
            ResourceBundle::rootForExecutable(c.exe, "/src/orvane/build",
                                              "/src/orvane/build/resources", "/usr/share/orvane"),
            fs::path(c.expected))
            << c.exe;
    }
    // The installed folder as the build gives it: relative to the executable, wherever the
    // installed tree was put.
    for (const auto& [exe, expected] :
         {std::pair{"/opt/o/bin/orvane", "/opt/o/share/orvane"},
          std::pair{"/tmp/x/usr/bin/orvane", "/tmp/x/usr/share/orvane"},
          std::pair{"/src/orvane/build/app/orvane", "/src/orvane/build/resources"}}) {
        // A relative install folder is taken from the executable's folder: /opt/o/bin with
        // ../share/orvane gives /opt/o/share/orvane, while an executable inside the build tree
        // still gets the build resources.
        EXPECT_EQ(ResourceBundle::rootForExecutable(
                      exe, "/src/orvane/build", "/src/orvane/build/resources", "../share/orvane"),
                  fs::path(expected))
            << exe;
    }
}

TEST(ResourceBundle, FindsExistingFilesAndRefusesPathsOutsideIt) {
    const testsupport::ScratchDirectory scratch;
    const fs::path root = scratch.path();
    fs::create_directories(root / "tones");
    std::ofstream(root / "tones" / "index1.mp3") << "x";
    std::ofstream(root / "secret.mp3") << "x";
    fs::create_directories(root / "tones" / "dir.mp3");
    const ResourceBundle bundle(root);

    EXPECT_EQ(bundle.pathForResource("index1", "mp3", "tones"), root / "tones" / "index1.mp3");
    EXPECT_FALSE(bundle.pathForResource("index2", "mp3", "tones"));
    EXPECT_FALSE(bundle.pathForResource("dir", "mp3", "tones")) << "directories are not files";
    EXPECT_FALSE(bundle.pathForResource("../secret", "mp3", "tones"));
    EXPECT_FALSE(bundle.pathForResource("index1", "mp3", ".."));
    // Even a subfolder that leads back to itself through ".." is refused, so any ".." component
    // fails rather than being resolved.
    EXPECT_FALSE(bundle.pathForResource("index1", "mp3", "tones/../tones"));
    EXPECT_FALSE(bundle.pathForResource("", "mp3", "tones"));
    EXPECT_EQ(bundle.pathForResource("secret", "mp3"), root / "secret.mp3");
}

TEST(ResourceBundle, TheRunningTestFindsTheGeneratedTones) {
    // Tests run from the build tree, so the bundle is the build tree's resource folder.
    EXPECT_TRUE(ResourceBundle::main().pathForResource("index9", "mp3", "tones"));
    EXPECT_TRUE(ResourceBundle::main().pathForResource("index134mp3-134", "mp3", "tones"));
}

}  // namespace
