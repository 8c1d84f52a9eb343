// The small operating-system facilities the kits stand on: mapped files, plain file operations,
// output files, the environment and loaded images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/Environment.h"
#include "platform/os/Files.h"
#include "platform/os/LoadedImage.h"
#include "platform/os/MappedFile.h"
#include "platform/os/OutputFile.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::PathKind;

// Sets (or, with nothing, unsets) a variable for one test and puts the old value back.
class ScopedVariable {
public:
    // The member initializer reads name_ after it has been moved in, which works because name_ is
    // declared before old_; the previous value, or its absence, is captured before set changes
    // anything.
    ScopedVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), old_(platform::environmentValue(name_)) {
        set(value);
    }
    // Restores exactly what was there before: a variable that was unset is unset again, not left
    // as an empty string.
    ~ScopedVariable() { set(old_); }

private:
    // setenv is called with overwrite 1, so it replaces any existing value; nullopt removes the
    // variable, which the environment test treats differently from an empty value.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Every case asks for at least 16 bytes; only a readable regular file of 16 bytes or more maps.
TEST(MappedFileTest, MapsOnlyRegularFilesThatAreLongEnough) {
    testsupport::ScratchDirectory dir;
    struct Case {
        std::string what;
        std::string path;
    };
    // The "fifteen" file is one byte short of the 16 asked for, and the empty file is zero bytes
    // short.
    std::vector<Case> refused = {
        {"missing", dir.sub("missing")},
        {"directory", dir.path()},
        {"empty", dir.write("empty", "")},
        {"shorter than asked", dir.write("fifteen", std::string(15, 'x'))},
    };
    // Root can read a file with mode 0, so the unreadable case is added only for other users.
    if (::geteuid() != 0) {  // root reads whatever the mode says
        const std::string closed = dir.write("closed", std::string(32, 'x'));
        ::chmod(closed.c_str(), 0);
        refused.push_back({"unreadable", closed});
    }
    // A refused open must leave the same empty state that close leaves: not mapped, null data,
    // size zero.
    for (const auto& c : refused) {
        const auto file = platform::MappedFile::open(c.path, 16);
        EXPECT_FALSE(file.isMapped()) << c.what;
        EXPECT_EQ(file.data(), nullptr) << c.what;
        EXPECT_EQ(file.size(), 0u) << c.what;
    }

    // The explicit length keeps the embedded '\0'; 14 visible characters plus '\0' plus '!' make
    // 16, while without the length the string would stop at 14.
    const std::string content("sixteen bytes!\0!", 16);
    auto file = platform::MappedFile::open(dir.write("sixteen", content), 16);
    ASSERT_TRUE(file.isMapped());
    ASSERT_EQ(file.size(), 16u);
    // The comparison covers all 16 bytes, including the zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 16), content);

    // Moving hands the mapping over; the bytes stay where they were.
    const std::uint8_t* bytes = file.data();
    platform::MappedFile moved = std::move(file);
    EXPECT_FALSE(file.isMapped());  // NOLINT(bugprone-use-after-move): checking the move itself
    EXPECT_EQ(moved.data(), bytes);
    // Index 15 is the '!' after the zero byte, so the mapping reaches the file's last byte.
    EXPECT_EQ(moved.data()[15], '!');
    moved.close();
    EXPECT_FALSE(moved.isMapped());
    EXPECT_EQ(moved.size(), 0u);
}

// A regular file reports Other, and a failed lookup through a non-directory reports Missing with
// no error text.
TEST(FilesTest, PathStatusTellsMissingDirectoryAndFile) {
    testsupport::ScratchDirectory dir;
    const std::string file = dir.write("file", "x");
    const struct {
        std::string path;
        PathKind kind;
    } cases[] = {
        {dir.sub("missing"), PathKind::Missing},
        {file + "/below-a-file", PathKind::Missing},  // a component is not a directory
        {dir.path(), PathKind::Directory},
        {file, PathKind::Other},
    };
    for (const auto& c : cases) {
        const auto status = platform::pathStatus(c.path);
        EXPECT_EQ(status.kind, c.kind) << c.path;
        EXPECT_TRUE(status.error.empty()) << c.path;
        // pathExists is false exactly where pathStatus says Missing.
        EXPECT_EQ(platform::pathExists(c.path), c.kind != PathKind::Missing) << c.path;
    }
    // Looking inside a mode 0 directory fails with a permission error, which comes back as Unknown
    // with text. Root bypasses that check, so the case is skipped for root.
    if (::geteuid() != 0) {
        const std::string closed = dir.sub("closed");
        ::mkdir(closed.c_str(), 0);
        const auto status = platform::pathStatus(closed + "/inside");
        EXPECT_EQ(status.kind, PathKind::Unknown);
        EXPECT_FALSE(status.error.empty());
    }
}

TEST(FilesTest, ReadFileGivesEveryByteOrRefuses) {
    testsupport::ScratchDirectory dir;
    // Longer than one read and with zero bytes inside.
    std::string content(40000, '\0');
    // The byte value is i*7 wrapped to 8 bits: i=37 gives 259, stored as 3, and every multiple of
    // 256 gives a zero byte.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    EXPECT_EQ(platform::readFile(dir.write("big", content)), content);
    // An empty file yields a present, empty string, unlike the refusals below, which yield
    // nothing.
    EXPECT_EQ(platform::readFile(dir.write("empty", "")), std::string());

    std::string error;
    EXPECT_FALSE(platform::readFile(dir.sub("missing"), &error));
    // The error text is strerror of the failing errno.
    EXPECT_EQ(error, std::strerror(ENOENT));
    // A directory opens but cannot be read: refused, not an empty file.
    error.clear();
    EXPECT_FALSE(platform::readFile(dir.path(), &error));
    EXPECT_EQ(error, std::strerror(EISDIR));
    EXPECT_TRUE(platform::canOpenForReading(dir.sub("big")));
    EXPECT_FALSE(platform::canOpenForReading(dir.sub("missing"), &error));
}

// Removal succeeds when nothing is left at the path. A directory is refused and survives.
TEST(FilesTest, RemoveFileLeavesNothingOrSaysWhy) {
    testsupport::ScratchDirectory dir;
    const std::string file = dir.write("file", "x");
    EXPECT_TRUE(platform::removeFile(file));
    EXPECT_FALSE(platform::pathExists(file));
    // A second removal of the same path still reports success.
    EXPECT_TRUE(platform::removeFile(file));  // already gone: nothing is left, as asked

    std::string error;
    const std::string sub = dir.sub("sub");
    ::mkdir(sub.c_str(), 0700);
    EXPECT_FALSE(platform::removeFile(sub, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(platform::pathStatus(sub).kind, PathKind::Directory);
}

TEST(FilesTest, DirectoryTreeListsEveryEntryInComponentOrder) {
    testsupport::ScratchDirectory dir;
    dir.write("tree/a-b", "x");
    dir.write("tree/a/b", "x");
    dir.write("tree/a/c/d", "x");
    const std::string root = dir.sub("tree");
    // Component order puts "a" and all below it before "a-b", which plain text order would not.
    const std::vector<std::string> expected = {root + "/a", root + "/a/b", root + "/a/c",
                                               root + "/a/c/d", root + "/a-b"};
    // Directories appear as entries in their own right, as full paths under root; root itself is
    // not listed.
    EXPECT_EQ(platform::listDirectoryTree(root), expected);
    // A missing root yields an empty list, the same as an empty directory.
    EXPECT_TRUE(platform::listDirectoryTree(dir.sub("missing")).empty());
}

TEST(FilesTest, ListDirectoryGivesDirectEntriesSortedOrWhyNot) {
    testsupport::ScratchDirectory dir;
    dir.write("list/b", "x");
    dir.write("list/a/inner", "x");
    dir.write("list/.hidden", "x");
    // Only direct children are listed, as bare names. Dot-prefixed names are included and sort
    // first.
    EXPECT_EQ(platform::listDirectory(dir.sub("list")),
              (std::vector<std::string>{".hidden", "a", "b"}));
    std::string error;
    // A missing directory gives an empty list and error text; the text is what tells it apart from
    // an empty directory.
    EXPECT_TRUE(platform::listDirectory(dir.sub("missing"), &error).empty());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(platform::fileSize(dir.sub("list/b")), 1u);
    // fileSize returns no value for a missing path rather than zero.
    EXPECT_FALSE(platform::fileSize(dir.sub("missing")).has_value());
}

TEST(FilesTest, MoveWithoutReplacingNeverOverwritesTheDestination) {
    testsupport::ScratchDirectory dir;
    const std::string from = dir.write("from/report", "new");
    const std::string taken = dir.write("to/report", "kept");
    std::string error;
    // Refused with EEXIST, and both files keep their contents.
    EXPECT_FALSE(platform::moveWithoutReplacing(from, taken, &error));
    EXPECT_EQ(error, std::strerror(EEXIST));
    EXPECT_EQ(platform::readFile(taken), "kept");
    EXPECT_EQ(platform::readFile(from), "new");

    // Directories move whole, and the lock taken on one follows it.
    ::mkdir(dir.sub("run").c_str(), 0700);
    auto lock = platform::DirectoryLock::tryLock(dir.sub("run"));
    ASSERT_TRUE(lock);
    // The lock is still held while the directory moves.
    EXPECT_TRUE(platform::moveWithoutReplacing(dir.sub("run"), dir.sub("to/run")));
    // The lock stays with the directory, so the new path reports it locked.
    EXPECT_TRUE(platform::isDirectoryLocked(dir.sub("to/run")));
}

TEST(FilesTest, DirectoryLockExcludesOtherHoldersUntilReleased) {
    testsupport::ScratchDirectory dir;
    const std::string run = dir.sub("run");
    ::mkdir(run.c_str(), 0700);
    EXPECT_FALSE(platform::isDirectoryLocked(run));
    auto lock = platform::DirectoryLock::tryLock(run);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(platform::isDirectoryLocked(run));
    // While the lock is held, a second tryLock in the same process is refused.
    EXPECT_FALSE(platform::DirectoryLock::tryLock(run));
    // Asking did not take the lock: once released, it can be taken again.
    lock.reset();
    // Releasing the lock happens through lock.reset(), and after it isDirectoryLocked reports
    // false again.
    EXPECT_FALSE(platform::isDirectoryLocked(run));
    EXPECT_TRUE(platform::DirectoryLock::tryLock(run));

    std::string error;
    EXPECT_FALSE(platform::DirectoryLock::tryLock(dir.sub("missing"), &error));
    EXPECT_FALSE(error.empty());
    // A regular file is never reported as locked.
    EXPECT_FALSE(platform::isDirectoryLocked(dir.write("file", "x")));
}

TEST(OutputFileTest, CreatesPrivateTruncatesAndWritesWhole) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.write("out", "old content that is longer");
    platform::OutputFile out;
    // Writing before open returns -1 instead of writing anything.
    EXPECT_EQ(out.write(reinterpret_cast<const std::uint8_t*>("x"), 1), -1);  // not open
    ASSERT_TRUE(out.open(path, 0600));
    const std::string body(100000, 'b');
    // One call of 100000 bytes must report the full count.
    EXPECT_EQ(out.write(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
              static_cast<long>(body.size()));
    out.close();
    EXPECT_FALSE(out.isOpen());
    EXPECT_EQ(platform::readFile(path), body);

    const std::string fresh = dir.sub("fresh");
    ASSERT_TRUE(out.open(fresh, 0600));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; the permission bits must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    out.close();
    // A missing parent directory makes open fail, and nothing is created.
    EXPECT_FALSE(out.open(dir.sub("missing/out"), 0600));
}

TEST(EnvironmentTest, ValuesAndTheTemporaryDirectory) {
    const std::string name = "ORVANE_ENVIRONMENT_TEST_VALUE";
    {
        ScopedVariable unset(name, std::nullopt);
        EXPECT_EQ(platform::environmentValue(name), std::nullopt);
    }
    {
        ScopedVariable empty(name, std::string());
        // A variable that is set but empty yields an empty string, not nullopt.
        EXPECT_EQ(platform::environmentValue(name), std::string());  // set, though empty
    }
    {
        ScopedVariable set(name, std::string("value"));
        EXPECT_EQ(platform::environmentValue(name), "value");
    }

    // TMPDIR is used only when it is set to an absolute path. Unset, empty or relative values fall
    // back to /tmp.
    const struct {
        std::optional<std::string> tmpdir;
        std::string expected;
    } cases[] = {
        {std::nullopt, "/tmp"},
        {std::string(), "/tmp"},
        {std::string("relative/dir"), "/tmp"},
        {std::string("/var/scratch"), "/var/scratch"},
    };
    for (const auto& c : cases) {
        ScopedVariable tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(platform::temporaryDirectory(), c.expected) << c.tmpdir.value_or("(unset)");
    }
}

TEST(LoadedImageTest, NamesTheObjectHoldingAnAddress) {
    // stdout lives in the C library's data.
    const char* path = platform::loadedImagePath(stdout);
    ASSERT_NE(path, nullptr);
    EXPECT_NE(std::strstr(path, "libc"), nullptr) << path;
    int onTheStack = 0;
    // An address on the stack belongs to no loaded image, so the result is nullptr, as it is for
    // nullptr itself.
    EXPECT_EQ(platform::loadedImagePath(&onTheStack), nullptr);
    EXPECT_EQ(platform::loadedImagePath(nullptr), nullptr);
}

}  // namespace
