// The kits' file-backed defaults: file format, permissions, and what happens to bad files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kits/host/CRKUserDefaults.h"
#include "platform/os/PropertyList.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/FakeSystemUserDefaults.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::PlistValue;
using testsupport::ConsoleCapture;
using testsupport::ScratchDirectory;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
// If stat fails the zeroed st gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(CRKUserDefaultsTest, DirectoryFollowsTheEscapedBundleIdentifier) {
    // The "/" in the identifier becomes "_", and "com.crashkit" is appended below it.
    EXPECT_EQ(
        CRKUserDefaults::generateDirectoryPathForBase("/data", std::string("com.example/app")),
        "/data/com.example_app/com.crashkit");
    EXPECT_EQ(CRKUserDefaults::generateDirectoryPathForBase("/data", std::nullopt),
              "/data/com.crashkit");
    // ".." is not used as a directory name; the result is the same as with no identifier.
    EXPECT_EQ(CRKUserDefaults::generateDirectoryPathForBase("/data", std::string("..")),
              "/data/com.crashkit");
}

TEST(CRKUserDefaultsTest, FreshStoreIsSilentAndFirstSynchronizeWritesAPrivateXmlPlist) {
    ScratchDirectory dir;
    ConsoleCapture console;
    // Neither "a" nor "a/b" exists yet; synchronize has to create every level.
    const std::string store = dir.sub("a/b/com.crashkit");
    // Constructing over a missing file gives an empty store, logs nothing and creates nothing.
    CRKUserDefaults defaults(store);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(defaults.filePath()));

    defaults.setString("com.crashkit.iuuid", "ABC");
    defaults.setBool("flag", true);
    defaults.setObject("n", PlistValue(std::int64_t{7}));
    EXPECT_FALSE(std::filesystem::exists(defaults.filePath()));  // memory only until synchronize
    // The first synchronize writes the file with mode 0600 and creates the store and its parents
    // with mode 0700, checked on the store and on "a".
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(defaults.filePath(), store + "/CRKUserDefaults.plist");
    EXPECT_EQ(modeOf(defaults.filePath()), 0600u);
    EXPECT_EQ(modeOf(store), 0700u);
    EXPECT_EQ(modeOf(dir.sub("a")), 0700u);

    std::ifstream in(defaults.filePath());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("<?xml"), std::string::npos);
    EXPECT_NE(text.find("<key>com.crashkit.iuuid</key>"), std::string::npos);

    // A fresh instance reads the file back with its types kept: string, bool and a 64-bit integer.
    CRKUserDefaults reread(store);
    EXPECT_EQ(reread.stringForKey("com.crashkit.iuuid"), "ABC");
    EXPECT_TRUE(reread.boolForKey("flag"));
    EXPECT_EQ(reread.objectForKey("n"), PlistValue(std::int64_t{7}));
}

TEST(CRKUserDefaultsTest, TypedReadsAndRemovals) {
    ScratchDirectory dir;
    CRKUserDefaults defaults(dir.sub("store"));
    defaults.setString("s", "YES");
    defaults.setObject("n", PlistValue(1));
    // Typed reads do not convert between kinds: the string "YES" is not true, and the number is
    // not a string.
    EXPECT_FALSE(defaults.boolForKey("s"));  // a string is not a number
    EXPECT_FALSE(defaults.stringForKey("n"));
    // The number 1 reads as true.
    EXPECT_TRUE(defaults.boolForKey("n"));
    EXPECT_FALSE(defaults.boolForKey("absent"));
    // Setting no value removes the key instead of storing an empty one.
    defaults.setObject("s", std::nullopt);  // no value removes the key
    EXPECT_FALSE(defaults.objectForKey("s"));
    defaults.removeObjectForKey("n");
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    defaults.setString("a", "1");
    defaults.setString("b", "2");
    defaults.removeAllObjects();
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
}

TEST(CRKUserDefaultsTest, DirectoryInTheFilesPlaceIsRemovedAtLoad) {
    ScratchDirectory dir;
    const std::string store = dir.sub("store");
    // A non-empty directory stands where the file belongs.
    std::filesystem::create_directories(store + "/CRKUserDefaults.plist/inner");
    ConsoleCapture console;
    CRKUserDefaults defaults(store);
    // The constructor removes the directory and logs it exactly once.
    EXPECT_EQ(console.count("[KitHost:UserDefaults] found directory where file expected. Removing "
                            "conflicting directory"),
              1u);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    // Nothing is written in its place until synchronize.
    EXPECT_FALSE(std::filesystem::exists(defaults.filePath()));
    defaults.setString("k", "v");
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_TRUE(std::filesystem::is_regular_file(defaults.filePath()));
}

TEST(CRKUserDefaultsTest, CorruptFilesAreReportedAndReplacedOnTheNextSynchronize) {
    // Three ways a file can be bad: text that is no property list, a valid list whose root is an
    // array instead of a dictionary, and a dictionary's XML cut off after 60 characters.
    const std::string corruptions[] = {
        "garbage that is no property list",
        platform::xmlPropertyList(PlistValue(PlistValue::Array{"not", "a", "dictionary"})),
        platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{{"k", "v"}})).substr(0, 60),
    };
    for (const auto& corrupt : corruptions) {
        ScratchDirectory dir;
        const std::string store = dir.sub("store");
        // Writing the file also creates the store directory.
        dir.write("store/CRKUserDefaults.plist", corrupt);
        ConsoleCapture console;
        CRKUserDefaults defaults(store);
        // Each bad file is logged exactly once and then ignored, leaving the store empty.
        EXPECT_EQ(console.count("[KitHost:UserDefaults] failed to read existing UserDefaults file"),
                  1u);
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        defaults.setString("k", "v");
        // Unlike the unopenable files below, a corrupt regular file is overwritten by the next
        // synchronize.
        ASSERT_TRUE(defaults.synchronize());
        CRKUserDefaults reread(store);
        EXPECT_EQ(reread.stringForKey("k"), "v");
    }
}

// A file that cannot be opened (a link to itself: also not by root), or what another user left
// in its place, is never waited on or read through, and never replaced.
TEST(CRKUserDefaultsTest, AFileThatCannotBeOpenedIsNeverReplaced) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    // Wraps a HostileFile kind in the same make signature as the inline case.
    const auto hostile = [](testsupport::HostileFile kind) {
        return [kind](const std::string& path) { return testsupport::makeHostileFile(kind, path); };
    };
    const Case cases[] = {
        {"a link to itself",
         [](const std::string& path) {
             // The relative target names the link itself within the store directory, so opening it
             // resolves into a loop.
             return ::symlink("CRKUserDefaults.plist", path.c_str()) == 0;
         }},
        {"a link to /dev/zero", hostile(testsupport::HostileFile::LinkToDevZero)},
        {"a FIFO", hostile(testsupport::HostileFile::Fifo)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        const std::string store = dir.sub("store");
        std::filesystem::create_directories(store);
        ASSERT_TRUE(c.make(store + "/CRKUserDefaults.plist"));
        ConsoleCapture console;
        CRKUserDefaults defaults(store);
        EXPECT_TRUE(console.contains("failed to read existing UserDefaults file"));
        defaults.setString("k", "v");
        // With such a file in place, synchronize fails and logs that it is not replacing the file.
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_TRUE(console.contains("not replacing it"));
        // symlink_status does not follow links, so it shows that the entry is still the link, or
        // the FIFO, that was there.
        EXPECT_EQ(std::filesystem::symlink_status(defaults.filePath()).type(),
                  std::string(c.name) == "a FIFO" ? std::filesystem::file_type::fifo
                                                  : std::filesystem::file_type::symlink);
    }
}

TEST(CRKUserDefaultsTest, FailedWritesAreLoggedWithThePath) {
    ScratchDirectory dir;
    // The store's place taken by a file: neither directory nor file can be made below it.
    const std::string blocked = dir.write("blocked", "a file") + "/com.crashkit";
    ConsoleCapture console;
    CRKUserDefaults defaults(blocked);
    defaults.setString("k", "new");
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_TRUE(console.contains("[KitHost:UserDefaults] failed to create directory with error:"));
    // The write failure is logged with the full file path.
    EXPECT_TRUE(console.contains("[KitHost:UserDefaults] Unable to open file for writing at path " +
                                 blocked + "/CRKUserDefaults.plist"));
}

TEST(CRKUserDefaultsTest, MigratingReadMovesAValueOnceAndOnlyAfterItIsStored) {
    ScratchDirectory dir;
    auto system = std::make_shared<testsupport::FakeSystemUserDefaults>();
    // The fake system defaults start with one legacy value.
    system->values["com.crashkit.iuuid"] = PlistValue("LEGACY");
    CRKUserDefaults defaults(dir.sub("store"), system);
    // An empty key and a key the system does not hold return nothing and leave the system defaults
    // unsynchronized.
    EXPECT_FALSE(defaults.objectForKeyByMigratingFromNSUserDefaults(""));
    EXPECT_FALSE(defaults.objectForKeyByMigratingFromNSUserDefaults("absent"));
    EXPECT_EQ(system->synchronizeCount, 0);

    // The legacy value is returned at once, before anything has been written.
    EXPECT_EQ(defaults.objectForKeyByMigratingFromNSUserDefaults("com.crashkit.iuuid"),
              PlistValue("LEGACY"));
    // Written behind the value in memory; the original goes once the copy is on disk.
    ASSERT_TRUE(defaults.flush());
    EXPECT_TRUE(system->values.empty());
    EXPECT_EQ(system->synchronizeCount, 1);
    // A new instance finds the migrated value in the file.
    EXPECT_EQ(CRKUserDefaults(dir.sub("store")).stringForKey("com.crashkit.iuuid"), "LEGACY");
    // The second read is served from the store; the system defaults are not synchronized again, so
    // the count stays 1.
    EXPECT_EQ(defaults.objectForKeyByMigratingFromNSUserDefaults("com.crashkit.iuuid"),
              PlistValue("LEGACY"));
    EXPECT_EQ(system->synchronizeCount, 1);

    // When the copy cannot be written the original stays where it was.
    auto kept = std::make_shared<testsupport::FakeSystemUserDefaults>();
    kept->values["key"] = PlistValue("value");
    // This store sits under a regular file, so every write to it fails.
    CRKUserDefaults blocked(dir.write("file", "x") + "/store", kept);
    // Captures the failure log lines of the write below.
    ConsoleCapture quiet;
    EXPECT_EQ(blocked.objectForKeyByMigratingFromNSUserDefaults("key"), PlistValue("value"));
    // flush still returns true here although the write failed; what is checked is that the
    // original value is kept.
    ASSERT_TRUE(blocked.flush());
    EXPECT_EQ(kept->values.count("key"), 1u);

    // The list form moves what is there and removes every listed key.
    auto listed = std::make_shared<testsupport::FakeSystemUserDefaults>();
    listed->values["a"] = PlistValue(1);
    CRKUserDefaults many(dir.sub("many"), listed);
    // "a" is present and copied; "b" is absent. Both are removed from the system defaults once the
    // copy is flushed.
    many.migrateFromNSUserDefaults({"a", "b"});
    EXPECT_EQ(many.objectForKey("a"), PlistValue(1));
    ASSERT_TRUE(many.flush());
    EXPECT_TRUE(listed->values.empty());
    auto untouched = std::make_shared<testsupport::FakeSystemUserDefaults>();
    CRKUserDefaults none(dir.sub("none"), untouched);
    // When none of the listed keys is present, the system defaults are not synchronized and no
    // file is written.
    none.migrateFromNSUserDefaults({"x"});
    EXPECT_EQ(untouched->synchronizeCount, 0);
    EXPECT_FALSE(std::filesystem::exists(none.filePath()));
}

TEST(CRKUserDefaultsTest, ConcurrentWritersAndSynchronizeKeepTheFileWhole) {
    ScratchDirectory dir;
    CRKUserDefaults defaults(dir.sub("store"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Four threads each write their own key 50 times, with an intermediate synchronize
                // on rounds 0, 10, 20, 30 and 40 whose results are not checked.
                defaults.setObject("k" + std::to_string(t), PlistValue(i));
                if (i % 10 == 0) defaults.synchronize();
            }
        });
    }
    for (auto& t : threads) t.join();
    // The final synchronize must write each key's last value, 49.
    ASSERT_TRUE(defaults.synchronize());
    CRKUserDefaults reread(dir.sub("store"));
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(reread.objectForKey("k" + std::to_string(t)), PlistValue(49));
}

// Values are written behind the ones in memory: a read right after a write sees it, whatever the
// file queue has done, and once what was handed over is flushed the file holds the latest value of
// every key, never an earlier one written over a later one (copies taken by several threads
// reach the file queue in any order). Each completion is told its copy (or a later one) was
// written.
TEST(CRKUserDefaultsTest, WritesBehindNeverPutAnEarlierValueOverALaterOne) {
    ScratchDirectory dir;
    CRKUserDefaults defaults(dir.sub("store"));
    std::atomic<int> written{0};
    std::atomic<int> answered{0};
    std::atomic<int> unseen{0};
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // One key every thread writes, and one of its own.
                defaults.setObject("shared", PlistValue(t * kRounds + i));
                defaults.setObject("k" + std::to_string(t), PlistValue(i));
                // The thread's own key is read straight back, and any miss is counted in unseen.
                if (defaults.objectForKey("k" + std::to_string(t)) != PlistValue(i)) ++unseen;
                // The completion captures the counters by reference; they are read only after
                // flush has waited for every handed-over write.
                defaults.synchronizeInBackground([&](bool ok) {
                    if (ok) ++written;
                    ++answered;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    // The last change of all, from this thread, and its copy handed over last.
    defaults.setObject("shared", PlistValue(-1));
    defaults.synchronizeInBackground();
    ASSERT_TRUE(defaults.flush(std::chrono::seconds(30)));
    EXPECT_EQ(unseen.load(), 0) << "a read missed the write before it";
    // Every one of the 4 × 300 = 1200 completions is called, and each reports success.
    EXPECT_EQ(answered.load(), kThreads * kRounds);
    EXPECT_EQ(written.load(), kThreads * kRounds);
    EXPECT_EQ(modeOf(defaults.filePath()), 0600u);
    CRKUserDefaults reread(dir.sub("store"));
    EXPECT_EQ(reread.objectForKey("shared"), PlistValue(-1));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(reread.objectForKey("k" + std::to_string(t)), PlistValue(kRounds - 1));
    // After the flush the file holds exactly what is in memory.
    EXPECT_EQ(reread.dictionaryRepresentation(), defaults.dictionaryRepresentation());
}

}  // namespace
