/*
 * Tests CRKFileManager, which builds a private report directory tree under a caches path, inside
 * com.crashkit.data and named after a bundle identifier that is checked first. prepareForNewLaunch
 * creates the root, structure, active, processing and prepared directories, but not pending.
 * Per-run directories under active stay locked while their handle is held, and moves from
 * processing to prepared never replace a file. Failures write lines that are checked through
 * ConsoleCapture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/crash/report/CRKFileManager.h"
#include "platform/os/Files.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using testsupport::ScratchDirectory;

// Only the permission bits are kept; if stat fails, st stays zeroed and the mode reads as 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class CRKFileManagerTest : public ::testing::Test {
protected:
    ScratchDirectory caches;
    // Declared after caches, so it is built after caches and caches.path() already exists when the
    // constructor runs. The slash in the identifier becomes an underscore in the root name.
    CRKFileManager files{caches.path(), std::string("com.example/orvane")};
};

TEST(CRKFileManagerLayoutTest, BundleIdentifierNamesTheRootOnlyWhenUsable) {
    ScratchDirectory caches;
    const std::string base = caches.path() + "/com.crashkit.data/";
    EXPECT_EQ(CRKFileManager(caches.path(), std::string("com.example/orvane")).rootPath(),
              base + "com.example_orvane");
    testsupport::ConsoleCapture console;
    // Empty, dot and traversal identifiers and ones with a newline make the manager unusable:
    // activePath is empty and prepareForNewLaunch refuses.
    for (const char* hostile : {"", "..", "../../etc", "a/../b", "a\nb", "."}) {
        SCOPED_TRACE(hostile);
        CRKFileManager files(caches.path(), hostile);
        EXPECT_FALSE(files.isUsable());
        EXPECT_EQ(files.activePath(), "");
        EXPECT_FALSE(files.prepareForNewLaunch());
    }
    EXPECT_FALSE(CRKFileManager(caches.path(), std::nullopt).isUsable());
    // Nothing was made anywhere.
    EXPECT_TRUE(platform::listDirectory(caches.path()).empty());
}

TEST_F(CRKFileManagerTest, PrepareMakesPrivateDirectoriesButNotPending) {
    ASSERT_TRUE(files.prepareForNewLaunch());
    for (const std::string& dir : {files.rootPath(), files.structurePath(), files.activePath(),
                                   files.processingPath(), files.preparedPath()}) {
        EXPECT_EQ(modeOf(dir), 0700u) << dir;
    }
    EXPECT_FALSE(platform::pathExists(files.pendingPath()));
    // Again, over what exists.
    EXPECT_TRUE(files.prepareForNewLaunch());
    // "pending" never existed: emptying everything still succeeds.
    EXPECT_TRUE(files.removeContentsOfAllPaths());
}

TEST_F(CRKFileManagerTest, ListingsSkipHiddenNamesAndGiveExtensions) {
    ASSERT_TRUE(files.prepareForNewLaunch());
    // caches.write takes a path relative to the scratch root, so the prefix and its slash are cut
    // off.
    caches.write(files.preparedPath().substr(caches.path().size() + 1) + "/b.gz", "x");
    const std::string prepared = files.preparedPath();
    ::close(::open((prepared + "/a.multipartmime").c_str(), O_CREAT | O_WRONLY, 0600));
    ::close(::open((prepared + "/.hidden").c_str(), O_CREAT | O_WRONLY, 0600));
    std::vector<std::pair<std::string, std::string>> seen;
    files.enumerateFilesInDirectory(
        prepared, [&](const std::string& p, const std::string& e) { seen.emplace_back(p, e); });
    // b.gz was written first but is listed second, and .hidden is skipped. Each extension is given
    // without its dot.
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::string>>{
                  {prepared + "/a.multipartmime", "multipartmime"}, {prepared + "/b.gz", "gz"}}));
    EXPECT_TRUE(files.removeContentsOfDirectoryAtPath(prepared));
    // Emptying skips hidden names as well, so .hidden remains.
    EXPECT_EQ(platform::listDirectory(prepared), std::vector<std::string>{".hidden"});
    EXPECT_TRUE(files.contentsOfDirectory(caches.sub("missing")).empty());
}

TEST_F(CRKFileManagerTest, RemovingAMissingItemFailsWithALine) {
    testsupport::ConsoleCapture console;
    const std::string missing = caches.sub("missing");
    EXPECT_FALSE(files.removeItemAtPath(missing));
    // A failed removal returns false and prints the path it tried; a failed size read returns no
    // value and prints under a different prefix.
    EXPECT_TRUE(console.contains("[FileManager] Failed to remove file '" + missing + "' : "));
    EXPECT_FALSE(files.fileSizeAtPath(missing).has_value());
    EXPECT_TRUE(console.contains("[Client] Unable to read file size: "));
}

TEST_F(CRKFileManagerTest, MovesStopAtAClashAndNeverReplace) {
    ASSERT_TRUE(files.prepareForNewLaunch());
    const std::string root = files.processingPath().substr(caches.path().size() + 1);
    const std::string prep = files.preparedPath().substr(caches.path().size() + 1);
    caches.write(root + "/a", "a");
    caches.write(root + "/b", "new b");
    caches.write(root + "/c", "c");
    caches.write(prep + "/b", "old b");
    testsupport::ConsoleCapture console;
    // The move goes by name: a moves, b clashes with the existing b and stops the move, and c is
    // never tried. The old b keeps its content, and processing is left with b and c.
    EXPECT_FALSE(files.moveProcessingContentsToPrepared());
    EXPECT_TRUE(console.contains("[FileManager] Failed to move file: "));
    EXPECT_EQ(platform::listDirectory(files.preparedPath()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(platform::readFile(files.preparedPath() + "/b"), "old b");
    EXPECT_EQ(platform::listDirectory(files.processingPath()),
              (std::vector<std::string>{"b", "c"}));
    // An empty source path is refused with its own message.
    EXPECT_FALSE(files.moveItemAtPath("", files.preparedPath()));
    EXPECT_TRUE(console.contains("[FileManager] Failed to move file, inputs invalid"));
}

TEST_F(CRKFileManagerTest, RunDirectoryIsLockedFromTheMomentItIsListed) {
    ASSERT_TRUE(files.prepareForNewLaunch());
    // The run directory is named after the identifier, created with mode 0700 and locked for as
    // long as run is held.
    auto run = files.setupNewPathForExecutionIdentifier("0123abcd");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->path, files.activePath() + "/0123abcd");
    EXPECT_EQ(modeOf(run->path), 0700u);
    EXPECT_TRUE(platform::isDirectoryLocked(run->path));
    EXPECT_EQ(files.activePathContents(), std::vector<std::string>{run->path});
    // The same name again (another instance with a clashing identifier) is refused.
    EXPECT_FALSE(files.setupNewPathForExecutionIdentifier("0123abcd"));
    for (const char* bad : {"", ".x", "a/b", ".."}) {
        EXPECT_FALSE(files.setupNewPathForExecutionIdentifier(bad)) << bad;
    }
    // Emptying every directory leaves the held run alone and takes an abandoned one.
    ::mkdir((files.activePath() + "/dead").c_str(), 0700);
    // Emptying every directory removes the unlocked dead directory but skips the locked run; after
    // run.reset() releases the lock, the next pass removes it too.
    EXPECT_TRUE(files.removeContentsOfAllPaths());
    EXPECT_EQ(files.activePathContents(), std::vector<std::string>{run->path});
    run.reset();
    EXPECT_TRUE(files.removeContentsOfAllPaths());
    EXPECT_TRUE(files.activePathContents().empty());
}

TEST_F(CRKFileManagerTest, LegacyCleanupRemovesOnlyTheLegacyLayout) {
    ASSERT_TRUE(files.prepareForNewLaunch());
    const std::string root = files.rootPath().substr(caches.path().size() + 1);
    caches.write(root + "/v3/active/run/signal.crkrecord", "crash");
    caches.write(root + "/analytics/v2/events/log", "events");
    caches.write(root + "/sendable/old", "legacy");
    caches.write(root + "/unsent/old", "legacy");
    testsupport::ConsoleCapture console;
    // sendable and unsent are removed, while analytics and v3, which holds the current active
    // tree, are kept.
    files.removeLegacyDirectories();
    EXPECT_EQ(platform::listDirectory(files.rootPath()),
              (std::vector<std::string>{"analytics", "v3"}));
    EXPECT_TRUE(platform::pathExists(files.activePath() + "/run/signal.crkrecord"));
    EXPECT_TRUE(
        console.contains("[CrashKit:FileManager] Removed legacy structure at " + files.rootPath()));
    // Without "sendable" nothing happens.
    console.clear();
    // With sendable gone, a second call does nothing and prints nothing.
    files.removeLegacyDirectories();
    EXPECT_TRUE(console.lines().empty());
}

}  // namespace
