#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// A list in a folder of this user's that nobody else may write to: read, written and emptied,
// and an empty list leaves no file (nor a temporary one) behind.
TEST(SecretStoreLeftBehindTest, ListsAndUnlistsInAFolderOfItsOwn) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("state/orvane/list");
    platform::SecretStoreLeftBehind list(path);
    EXPECT_FALSE(list.contains("ovtokenaccount"));
    platform::SecretStoreLeftBehind::Entries listed;
    ASSERT_TRUE(list.add({"ovtokenaccount", "ovpasswordaccount"}, nullptr, &listed));
    struct stat folder {};
    ASSERT_EQ(::stat(scratch.sub("state/orvane").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Each entry says when it was listed.
    ASSERT_EQ(listed.size(), 2u);
    const std::string stamp = std::to_string(listed.at("ovtokenaccount"));
    EXPECT_EQ(contentOf(path), std::string(platform::SecretStoreLeftBehind::kHeader) +
                                   "\novpasswordaccount\t" + stamp + "\novtokenaccount\t" +
                                   stamp + "\n" + platform::SecretStoreLeftBehind::kEnd + "\n");
    platform::SecretStoreLeftBehind atStart(path);
    EXPECT_EQ(atStart.entries(), listed);
    EXPECT_TRUE(atStart.contains("ovtokenaccount"));
    EXPECT_FALSE(atStart.contains("ovemailaccount"));
    ASSERT_TRUE(list.remove("ovtokenaccount", nullptr));
    ASSERT_TRUE(list.remove("ovpasswordaccount", nullptr));
    // The list goes with its last entry; the lock, and when each account was last listed, stay.
    const std::vector<std::string> left = entriesOf(scratch.sub("state/orvane"));
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{"list.lock", "list.signed-out"}));
    EXPECT_FALSE(platform::SecretStoreLeftBehind(path).contains("ovtokenaccount"));
    EXPECT_EQ(platform::SecretStoreLeftBehind(path).lastListed("ovtokenaccount"),
              listed.at("ovtokenaccount"));
}

// A list cut short as it was written (a full disk, a copy that stopped), down to inside its header
// line or to 0 bytes, lists every account: a shorter list read from it would let a start use what
// it no longer names. A list of an older start, without the header or without stamps, is read as
// its names. A read that fails only as a change is merged
// makes the list unreadable from then on, and temporaries a writer that ended part way left
// beside the list go with the next change.
TEST(SecretStoreLeftBehindTest, AListCutShortOrGoneBadWhileMergingFailsClosed) {
    using List = platform::SecretStoreLeftBehind;
    const std::string whole =
        std::string(List::kHeader) + "\novpasswordaccount\n" + List::kEnd + "\n";
    struct Case {
        const char* name;
        std::string content;
        bool listsAll;
    } cases[] = {
        {"whole", whole, false},
        {"without its end line", std::string(List::kHeader) + "\novpasswordaccount\n", true},
        {"cut inside its end line", whole.substr(0, whole.size() - 3), true},
        {"cut inside a name", std::string(List::kHeader) + "\novpassw", true},
        {"an older list without the header", "ovpasswordaccount\n", false},
        {"an older list without stamps",
         std::string(List::kHeader) + "\novpasswordaccount\n" + List::kEnd + "\n", false},
        {"cut to 0 bytes", "", true},
        {"cut inside its header line", std::string(List::kHeader).substr(0, 9), true},
        {"cut at its header line's end", List::kHeader, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
        const std::string path = scratch.write("orvane/list", c.content);
        testsupport::AppLogCapture console;
        List list(path);
        EXPECT_TRUE(list.contains("ovpasswordaccount"));
        EXPECT_EQ(list.contains("ovtokenaccount"), c.listsAll);
        EXPECT_EQ(console.contains("cut short"), c.listsAll);
    }

    testsupport::ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
    const std::string path = scratch.sub("orvane/list");
    List list(path);
    ASSERT_TRUE(list.add({"ovpasswordaccount"}, nullptr));
    ASSERT_FALSE(list.contains("ovtokenaccount"));
    // A writer's temporary, left by a crash.
    const std::string stale = scratch.write("orvane/.list.0a1b2c", "ovpasswordaccount\n");
    // The file goes bad after it was read: the merge's read fails.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    testsupport::AppLogCapture console;
    EXPECT_FALSE(list.add({"ovemailaccount"}, nullptr));
    EXPECT_TRUE(list.contains("ovtokenaccount")) << "a failed read while merging lists nothing";
    EXPECT_TRUE(console.contains(path));
    EXPECT_FALSE(std::filesystem::exists(stale)) << "a crashed writer's temporary stayed";
}

// Each listing is an entry of its own, told apart from every earlier one by its stamp: a later
// listing of the same account (another sign-out, in any instance) has a later stamp, and a change
// decided on an entry read earlier unlists only that entry, never the later one. An entry of an
// older list (no stamp) is unlisted as read too.
TEST(SecretStoreLeftBehindTest, AnEntryIsUnlistedOnlyWhileItIsTheOneRead) {
    using List = platform::SecretStoreLeftBehind;
    testsupport::ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
    const std::string path = scratch.sub("orvane/list");
    List first(path);
    List second(path);  // another instance
    List::Entries early;
    ASSERT_TRUE(first.add({"ovtokenaccount"}, nullptr, &early));
    List::Entries late;
    ASSERT_TRUE(second.add({"ovtokenaccount"}, nullptr, &late));
    ASSERT_GT(late.at("ovtokenaccount"), early.at("ovtokenaccount"));

    bool ran = false;
    const auto step = [&] {
        ran = true;
        return true;
    };
    EXPECT_FALSE(first.unlistIf("ovtokenaccount", early.at("ovtokenaccount"), nullptr, step));
    EXPECT_FALSE(ran) << "a change decided on the earlier entry ran on the later one";
    EXPECT_TRUE(List(path).contains("ovtokenaccount"));
    // A step that finds something left keeps the entry.
    EXPECT_FALSE(first.unlistIf("ovtokenaccount", late.at("ovtokenaccount"), nullptr,
                                [] { return false; }));
    EXPECT_TRUE(List(path).contains("ovtokenaccount"));
    EXPECT_TRUE(first.unlistIf("ovtokenaccount", late.at("ovtokenaccount"), nullptr, step));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(List(path).contains("ovtokenaccount"));

    scratch.write("orvane/list", std::string(List::kHeader) + "\novpasswordaccount\n" +
                                     List::kEnd + "\n");
    List older(path);
    EXPECT_EQ(older.entries(), (List::Entries{{"ovpasswordaccount", 0}}));
    EXPECT_TRUE(older.unlistIf("ovpasswordaccount", 0, nullptr));
    EXPECT_FALSE(List(path).contains("ovpasswordaccount"));
}

// Another process holding the list's lock holds no reader: what the list says comes from the
// file as last written (a writer renames a whole file into place), at once. A change waits for
// the lock only within its bound, and then fails closed: what it listed counts for this run.
TEST(SecretStoreLeftBehindTest, AReaderNeverWaitsOnTheLockAndAChangeOnlyWithinItsBound) {
    using List = platform::SecretStoreLeftBehind;
    testsupport::ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
    const std::string path = scratch.sub("orvane/list");
    ASSERT_TRUE(List(path).add({"ovtokenaccount"}, nullptr));
    const int held = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    List list(path);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(list.contains("ovtokenaccount"));
    EXPECT_FALSE(list.contains("ovemailaccount"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));

    std::string error;
    const auto changing = std::chrono::steady_clock::now();
    EXPECT_FALSE(list.add({"ovpasswordaccount"}, &error, nullptr, std::chrono::milliseconds(100)));
    const auto took = std::chrono::steady_clock::now() - changing;
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(5)) << "the change outwaited its bound";
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    EXPECT_FALSE(list.contains("ovpasswordaccount"))
        << "a listing not written is kept in memory as if it were listed";
    EXPECT_FALSE(List(path).contains("ovpasswordaccount"));
    ::close(held);
}

// What someone else can leave where the list is read: the list, or its folder, a link to
// somewhere else; a folder of another user's, or one others may write to (and so empty the
// list). Every account then counts as listed (the next start asks for the password), one log
// line says why, and a change is not written through it.
TEST(SecretStoreLeftBehindTest, AListOthersCouldHaveWrittenFailsClosed) {
    struct Case {
        const char* name;
        bool needsRoot;  // to give a folder to another user
        // Makes the set-up for the list at <root>/orvane/list; a list elsewhere that lists
        // nothing is at <root>/elsewhere/list.
        std::function<bool(const std::string& root)> make;
        const char* logged;  // in the log line
    };
    const auto folderWithMode = [](mode_t mode) {
        return [mode](const std::string& root) {
            const std::string folder = root + "/orvane";
            return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), mode) == 0;
        };
    };
    const Case cases[] = {
        {"the list a link to another list", false,
         [](const std::string& root) {
             return ::mkdir((root + "/orvane").c_str(), 0700) == 0 &&
                    ::symlink((root + "/elsewhere/list").c_str(),
                              (root + "/orvane/list").c_str()) == 0;
         },
         "symbolic link"},
        {"the folder a link to another folder", false,
         [](const std::string& root) {
             return ::symlink((root + "/elsewhere").c_str(), (root + "/orvane").c_str()) == 0;
         },
         "not a folder"},
        {"the folder writable by its group", false, folderWithMode(0770), "written by other"},
        {"the folder writable by anyone", false, folderWithMode(0707), "written by other"},
        {"the folder shared as /tmp is", false, folderWithMode(01777), "written by other"},
        {"the folder another user's", true,
         [](const std::string& root) {
             const std::string folder = root + "/orvane";
             return ::mkdir(folder.c_str(), 0700) == 0 &&
                    ::chown(folder.c_str(), ::geteuid() + 4242, ::getegid()) == 0;
         },
         "another user"},
    };
    int skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            ++skipped;
            continue;
        }
        testsupport::ScratchDirectory scratch;
        const std::string elsewhere = scratch.write("elsewhere/list", "");
        ::chmod(scratch.sub("elsewhere").c_str(), 0700);
        ASSERT_TRUE(c.make(scratch.path()));
        const std::string path = scratch.sub("orvane/list");

        testsupport::AppLogCapture console;
        platform::SecretStoreLeftBehind atStart(path);
        EXPECT_TRUE(atStart.contains("ovpasswordaccount")) << "read past a list others wrote";
        EXPECT_TRUE(atStart.contains("ovtokenaccount"));
        std::string error;
        EXPECT_FALSE(atStart.add({"ovemailaccount"}, &error));
        EXPECT_NE(error.find(c.logged), std::string::npos) << error;
        EXPECT_FALSE(atStart.remove("ovpasswordaccount", &error));
        EXPECT_TRUE(atStart.contains("ovpasswordaccount"));
        EXPECT_EQ(contentOf(elsewhere), "") << "written through the link";
        size_t logged = 0;
        for (const std::string& line : console.lines()) {
            if (line.find(path) != std::string::npos && line.find(c.logged) != std::string::npos)
                ++logged;
        }
        EXPECT_EQ(logged, 1u) << "one log line, with why";
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
    }
    if (skipped > 0) GTEST_SKIP() << skipped << " case(s) need root, to give a folder away";
}

// The folder named to a person who must repair it follows XDG_STATE_HOME as the list does.
TEST(SecretStoreLeftBehindTest, TheFolderFollowsXdgStateHome) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string before = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", "/srv/state of ann", 1);
    EXPECT_EQ(platform::secretStoreLeftBehindFolder(), "/srv/state of ann/orvane");
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_NE(platform::secretStoreLeftBehindFolder().find("/.local/state/orvane"),
              std::string::npos);
    if (saved)
        ::setenv("XDG_STATE_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

}  // namespace

namespace {

using ListFile = platform::SecretStoreLeftBehind;

// A list object of its own as one instance sees the file, with the test saying which holders run.
struct ListInstance {
    ListInstance(const std::string& path, std::uint64_t pid, const std::set<std::uint64_t>* running)
        : list(path, ListFile::Holder{pid, 1, pid}, [running](const ListFile::Holder& holder) {
              return running->count(holder.pid) != 0;
          }) {}
    ListFile list;
};

}  // namespace

// A mark (a write of a listed account) and a claim (a removal) keep each other off; a listing anew
// keeps a live hold under its new stamp (its holder then leaves the new entry listed); a hold
// whose holder no longer runs is taken over; and every hold is written in the file, where another
// object reads it back.
TEST(SecretStoreLeftBehindTest, AnEntryBeingWrittenOrRemovedIsHeldByOneInstanceAtATime) {
    using Held = ListFile::Held;
    using Released = ListFile::Released;
    using Kind = ListFile::HoldKind;
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("orvane/list");
    std::set<std::uint64_t> running = {1, 2, 3};
    ListInstance writer(path, 1, &running), start(path, 2, &running), other(path, 3, &running);
    ListFile::Entries listed;
    ASSERT_TRUE(other.list.add({"ovtokenaccount"}, nullptr, &listed));
    const ListFile::Stamp first = listed.at("ovtokenaccount");

    ListFile::Stamp marked = 0;
    EXPECT_EQ(writer.list.hold("ovemailaccount", Kind::Replacing, std::nullopt, &marked, nullptr),
              Held::NotListed);
    ASSERT_EQ(writer.list.hold("ovtokenaccount", Kind::Replacing, std::nullopt, &marked, nullptr),
              Held::Done);
    EXPECT_EQ(marked, first);
    EXPECT_NE(
        contentOf(path).find("ovtokenaccount\t" + std::to_string(first) + "\treplacing\t1\t1\t1\t"),
        std::string::npos)
        << contentOf(path);
    // A start that read the entry does not claim it while the write is under way, nor does a
    // removal unlist it; the entry is listed all the same.
    EXPECT_EQ(start.list.hold("ovtokenaccount", Kind::Claimed, first, nullptr, nullptr),
              Held::HeldByAnother);
    EXPECT_FALSE(start.list.unlistIf("ovtokenaccount", first, nullptr));
    EXPECT_TRUE(ListFile(path).contains("ovtokenaccount"));
    EXPECT_TRUE(ListInstance(path, 9, &running).list.heldByAnother("ovtokenaccount"));
    // The write kept: its mark goes with the entry.
    EXPECT_EQ(writer.list.release("ovtokenaccount", Kind::Replacing, first, true, nullptr),
              Released::Done);
    EXPECT_FALSE(ListFile(path).contains("ovtokenaccount"));

    // Listed anew while a start's claim is under way: the claim stays, under the new stamp, and
    // its removal leaves the new entry listed.
    ASSERT_TRUE(other.list.add({"ovtokenaccount"}, nullptr, &listed));
    const ListFile::Stamp second = listed.at("ovtokenaccount");
    ASSERT_EQ(start.list.hold("ovtokenaccount", Kind::Claimed, second, nullptr, nullptr),
              Held::Done);
    ASSERT_TRUE(other.list.add({"ovtokenaccount"}, nullptr, &listed));
    const ListFile::Stamp third = listed.at("ovtokenaccount");
    EXPECT_GT(third, second);
    EXPECT_EQ(writer.list.hold("ovtokenaccount", Kind::Replacing, std::nullopt, &marked, nullptr),
              Held::HeldByAnother);
    EXPECT_EQ(start.list.release("ovtokenaccount", Kind::Claimed, second, true, nullptr),
              Released::Relisted);
    EXPECT_EQ(ListFile(path).entries().at("ovtokenaccount"), third);

    // A writer that ended with its mark on the entry: taken over by the next start's claim, and
    // the writer, were it to answer after all, finds its mark lost.
    ASSERT_EQ(writer.list.hold("ovtokenaccount", Kind::Replacing, std::nullopt, &marked, nullptr),
              Held::Done);
    EXPECT_EQ(start.list.hold("ovtokenaccount", Kind::Claimed, third, nullptr, nullptr),
              Held::HeldByAnother);
    running.erase(1);
    EXPECT_EQ(start.list.hold("ovtokenaccount", Kind::Claimed, third, nullptr, nullptr),
              Held::Done);
    EXPECT_EQ(writer.list.release("ovtokenaccount", Kind::Replacing, third, true, nullptr),
              Released::TakenOver);
    EXPECT_TRUE(ListFile(path).contains("ovtokenaccount"));
    EXPECT_EQ(start.list.release("ovtokenaccount", Kind::Claimed, third, true, nullptr),
              Released::Done);
    EXPECT_FALSE(ListFile(path).contains("ovtokenaccount"));
}

// Another process holding the list's lock past the bound (a hung instance): a hold is not taken,
// nothing is written, and the file is still read as last written.
TEST(SecretStoreLeftBehindTest, AHoldNeverWaitsPastItsBoundOnALockHeldElsewhere) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("orvane/list");
    ListFile list(path);
    ASSERT_TRUE(list.add({"ovtokenaccount"}, nullptr));
    const int held = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ListFile(path).hold("ovtokenaccount", ListFile::HoldKind::Claimed, std::nullopt,
                                  nullptr, nullptr, std::chrono::milliseconds(30)),
              ListFile::Held::Busy);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    EXPECT_TRUE(ListFile(path).listedInFile("ovtokenaccount"));
    EXPECT_FALSE(ListFile(path).listedInFile("ovpasswordaccount"));
    ::close(held);
}
