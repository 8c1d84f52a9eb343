#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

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
    EXPECT_EQ(contentOf(path), std::string(platform::SecretStoreLeftBehind::kHeader) + "\n" +
                                   platform::SecretStoreLeftBehind::kHoldsLine +
                                   "\novpasswordaccount\t" + stamp + "\novtokenaccount\t" + stamp +
                                   "\n" + platform::SecretStoreLeftBehind::kEnd + "\n");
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
        {"zeros where a write was torn",
         std::string(List::kHeader) + "\novpasswordaccount\n" + std::string(6, '\0') + "\n" +
             List::kEnd + "\n",
         true},
        {"junk from its first byte", "\x01\x7fovpasswordaccount\n", true},
        {"its header torn (cut, and what the disk held after it)",
         std::string(List::kHeader).substr(0, 20) + "zq\x01\x7fzz\novpasswordaccount\n", true},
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
        EXPECT_EQ(console.contains("cut short") || console.contains("damaged"), c.listsAll);
    }

    testsupport::ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
    const std::string path = scratch.sub("orvane/list");
    List list(path);
    ASSERT_TRUE(list.add({"ovpasswordaccount"}, nullptr));
    ASSERT_FALSE(list.contains("ovtokenaccount"));
    // A writer's temporaries, of the list and of its note, left by a crash.
    const std::string stale = scratch.write("orvane/.list.0a1b2c", "ovpasswordaccount\n");
    const std::string staleNote =
        scratch.write("orvane/.list.signed-out.3d4e5f", "ovpasswordaccount\t1\n");
    // The file goes bad after it was read: the merge's read fails.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    testsupport::AppLogCapture console;
    EXPECT_FALSE(list.add({"ovemailaccount"}, nullptr));
    EXPECT_TRUE(list.contains("ovtokenaccount")) << "a failed read while merging lists nothing";
    EXPECT_TRUE(console.contains(path));
    EXPECT_FALSE(std::filesystem::exists(stale)) << "a crashed writer's temporary stayed";
    EXPECT_FALSE(std::filesystem::exists(staleNote)) << "a crashed note's temporary stayed";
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
    EXPECT_FALSE(
        first.unlistIf("ovtokenaccount", late.at("ovtokenaccount"), nullptr, [] { return false; }));
    EXPECT_TRUE(List(path).contains("ovtokenaccount"));
    EXPECT_TRUE(first.unlistIf("ovtokenaccount", late.at("ovtokenaccount"), nullptr, step));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(List(path).contains("ovtokenaccount"));

    scratch.write("orvane/list",
                  std::string(List::kHeader) + "\novpasswordaccount\n" + List::kEnd + "\n");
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

// A holder that takes the lock again a moment after each time it lets go (a sign-out on a slow
// disk: its listing and removals are synced changes, with a keyring call between them) does not
// keep a change of another instance out: the change gets the lock at one of the first gaps, and a
// lock it gave up on is let go of as soon as it comes, holding nobody back.
TEST(SecretStoreLeftBehindTest, AHolderThatTakesTheLockAgainAtOnceStarvesNoChange) {
    using namespace std::chrono_literals;
    using List = platform::SecretStoreLeftBehind;
    constexpr auto kHeld = 300ms;
    testsupport::ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
    const std::string path = scratch.sub("orvane/list");
    ASSERT_TRUE(List(path).add({"ovtokenaccount"}, nullptr));
    const int held = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> turns{0};
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread holder([&] {
        while (!stop) {
            std::this_thread::sleep_for(kHeld);
            ::flock(held, LOCK_UN);
            std::this_thread::sleep_for(1ms);
            ::flock(held, LOCK_EX);
            ++turns;
        }
        ::flock(held, LOCK_UN);
    });
    List list(path);
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each change begins while the holder holds the lock (not as the holder waits for the
        // change before it).
        const int turn = turns;
        ASSERT_TRUE(testsupport::pollUntil([&] { return turns > turn; }, 5s));
        std::string error;
        const auto began = std::chrono::steady_clock::now();
        const bool added =
            list.add({"ovpasswordaccount" + std::to_string(attempt)}, &error, nullptr, 3s);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(added) << error;
        // At the first gap, or the second where the woken wait was not run in time (an
        // instrumented build); a change that looks now and then misses most gaps of 1 ms.
        EXPECT_LT(took, 2 * kHeld + 200ms) << "the change missed the holder's gaps";
    }
    // Given up within its bound against a holder that keeps the lock, and holding nothing back
    // once the holder lets go.
    const int taken = turns;
    ASSERT_TRUE(testsupport::pollUntil([&] { return turns > taken; }, 5s));
    const int before = turns;
    std::string error;
    EXPECT_FALSE(list.add({"ovemailaccount"}, &error, nullptr, 50ms));
    EXPECT_TRUE(testsupport::pollUntil([&] { return turns >= before + 3; }, 5s))
        << "a change given up on kept the lock from its holder";
    stop = true;
    holder.join();
    ::close(held);
    EXPECT_TRUE(List(path).add({"ovemailaccount"}, &error, nullptr, 1s)) << error;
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

// Where a start looks for the runtime folder's list, and whether a sign-out may rely on it
// there: the session's folder <base>/<uid> when it is a folder of this user's with mode 0700 (not
// a link to one), whatever the variable says; else the variable's folder, which a start without
// the variable would not find, so no sign-out relies on it.
TEST(SecretStoreLeftBehindTest, TheRuntimeFolderIsWhereEveryStartOfTheUserLooks) {
    testsupport::ScratchDirectory scratch;
    const unsigned uid = static_cast<unsigned>(::geteuid());
    const std::string base = scratch.sub("run-user");
    const std::string session = base + "/" + std::to_string(uid);
    const std::string elsewhere = scratch.sub("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    enum class Session { Right, Missing, OpenToOthers, Link, File };
    const auto makeSession = [&](Session kind) {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        switch (kind) {
            case Session::Right:
                ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
                break;
            case Session::Missing:
                break;
            case Session::OpenToOthers:
                ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
                ASSERT_EQ(::chmod(session.c_str(), 0755), 0);
                break;
            case Session::Link:
                ASSERT_EQ(::symlink(elsewhere.c_str(), session.c_str()), 0);
                break;
            case Session::File:
                scratch.write("run-user/" + std::to_string(uid), "");
                break;
        }
    };
    const std::string sessionByAnotherPath = base + "/./" + std::to_string(uid);
    const struct {
        const char* name;
        Session session;
        const char* variable;  // null: unset
        std::string folder;    // empty: none
        bool everyStartFinds;
    } cases[] = {
        {"the variable names the session's folder", Session::Right, session.c_str(), session, true},
        {"the variable names it by another path", Session::Right, sessionByAnotherPath.c_str(),
         session, true},
        {"unset, the session's folder right", Session::Right, nullptr, session, true},
        {"unset, relative: as unset", Session::Right, "run", session, true},
        {"unset, no session folder", Session::Missing, nullptr, "", false},
        {"unset, open to others", Session::OpenToOthers, nullptr, "", false},
        {"unset, a link to a folder", Session::Link, nullptr, "", false},
        {"unset, a file in its place", Session::File, nullptr, "", false},
        {"the variable names another folder: the session's, where every start looks",
         Session::Right, elsewhere.c_str(), session, true},
        {"the variable set, no session folder", Session::Missing, elsewhere.c_str(), elsewhere,
         false},
        {"the variable set, the session folder open to others", Session::OpenToOthers,
         elsewhere.c_str(), elsewhere, false},
        {"the variable set, the session folder a link to it", Session::Link, elsewhere.c_str(),
         elsewhere, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(makeSession(c.session));
        const platform::RuntimeFolder found = platform::runtimeFolderFor(c.variable, uid, base);
        EXPECT_EQ(found.folder, c.folder);
        EXPECT_EQ(found.everyStartFinds, c.everyStartFinds);
        EXPECT_EQ(found.why.empty(), c.everyStartFinds) << found.why;
    }
    // A session folder of another user's (its number as this folder's owner is not): refused.
    ASSERT_NO_FATAL_FAILURE(makeSession(Session::Missing));
    const std::string another = base + "/" + std::to_string(uid + 1);
    ASSERT_EQ(::mkdir(another.c_str(), 0700), 0);
    const platform::RuntimeFolder other = platform::runtimeFolderFor(nullptr, uid + 1, base);
    EXPECT_TRUE(other.folder.empty());
    EXPECT_NE(other.why.find("another user"), std::string::npos) << other.why;
}

}  // namespace

namespace {

using ListFile = platform::SecretStoreLeftBehind;

// A list object of its own as one instance sees the file, with the test saying which holders run.
struct ListInstance {
    ListInstance(const std::string& path, std::uint64_t pid, const std::set<std::uint64_t>* running,
                 std::shared_ptr<platform::Clock> clock = {})
        : list(
              path, ListFile::Holder{pid, 1, pid},
              [running](const ListFile::Holder& holder) { return running->count(holder.pid) != 0; },
              std::move(clock)) {}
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

// A keyring call (a write, a removal) said by one instance is seen by another for as long as it
// is under way and its caller runs, a moment longer once its caller has ended (a call it made may
// still land), and no longer once it is said over, its caller hangs past a hold's bound, or it
// was said in another boot. A caller never sees its own call, and a call of one kind is not one
// of the other. Seen past its caller, a removal would keep every later sign-in from the keyring
// for good; unseen while it stands, a removal could land on a write told as kept.
TEST(SecretStoreLeftBehindTest, AKeyringCallIsSeenByAnotherInstanceWhileItStands) {
    using namespace std::chrono_literals;
    using Call = ListFile::KeyringCall;
    struct Case {
        const char* name;
        bool callerRuns;
        std::chrono::steady_clock::duration passes;
        bool saidOver;
        bool anotherBoot;
        bool seen;
    } cases[] = {
        {"under way", true, 0s, false, false, true},
        {"under way for minutes (a keyring's dialog)", true, 9min, false, false, true},
        {"said over", true, 0s, true, false, false},
        {"its caller ended a moment ago", false, 1s, false, false, true},
        {"its caller ended 2 s ago", false, 2s, false, false, false},
        {"its caller hangs past 10 minutes", true, 11min, false, false, false},
        {"said in another boot", true, 0s, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        const auto clock = std::make_shared<testsupport::FakeClock>();
        std::set<std::uint64_t> running = {1, 2};
        ListInstance caller(path, 1, &running, clock), other(path, 2, &running, clock);
        ASSERT_TRUE(caller.list.beginKeyringCall(Call::Removing, "ovtokenaccount", nullptr));
        EXPECT_FALSE(caller.list.keyringCallElsewhere(Call::Removing, "ovtokenaccount"))
            << "a caller sees its own call";
        EXPECT_FALSE(other.list.keyringCallElsewhere(Call::Writing, "ovtokenaccount"))
            << "a removal is seen as a write";
        EXPECT_FALSE(other.list.keyringCallElsewhere(Call::Removing, "ovpasswordaccount"))
            << "a call is seen on another account";
        if (c.saidOver) caller.list.endKeyringCall(Call::Removing, "ovtokenaccount");
        if (!c.callerRuns) running.erase(1);
        if (c.anotherBoot) clock->setBoot("another-boot", 1s);
        clock->advance(c.passes);
        EXPECT_EQ(other.list.keyringCallElsewhere(Call::Removing, "ovtokenaccount"), c.seen);
    }
}

// How old a hold is comes from the time since boot, which neither a wall clock set back or
// forward by an hour nor a resume moves: a live holder keeps its hold until it is 10 minutes old
// (a holder that hangs), one that ended loses it 1.5 s after it was taken, and one taken in
// another boot has ended with it. A hold an older version wrote (the wall-clock time only) ahead
// of now (the clock set back since) is a holder's that ended, when its process is gone.
TEST(SecretStoreLeftBehindTest, AHoldsAgeComesFromTheTimeSinceBootAndItsBoot) {
    using namespace std::chrono_literals;
    using Held = ListFile::Held;
    struct Case {
        const char* name;
        bool holderRuns;
        std::chrono::system_clock::duration wallStep;
        std::chrono::steady_clock::duration passes;  // time since boot, after the step
        bool anotherBoot;
        Held found;
    } cases[] = {
        {"live, the clock forward an hour", true, 1h, 1s, false, Held::HeldByAnother},
        {"live, the clock back an hour", true, -1h, 1s, false, Held::HeldByAnother},
        {"live, resumed after an hour's suspend", true, 0h, 9min, false, Held::HeldByAnother},
        {"live but hanging past 10 minutes", true, 1h, 11min, false, Held::Done},
        {"ended, the clock back an hour", false, -1h, 2s, false, Held::Done},
        {"ended, the clock forward an hour", false, 1h, 2s, false, Held::Done},
        {"taken in another boot", true, 0h, 0s, true, Held::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        const auto clock = std::make_shared<testsupport::FakeClock>();
        std::set<std::uint64_t> running = {1, 2};
        ListInstance holder(path, 1, &running, clock), other(path, 2, &running, clock);
        ASSERT_TRUE(other.list.add({"ovtokenaccount"}, nullptr));
        ASSERT_EQ(holder.list.hold("ovtokenaccount", ListFile::HoldKind::Replacing, std::nullopt,
                                   nullptr, nullptr),
                  Held::Done);
        if (!c.holderRuns) running.erase(1);
        clock->stepWall(c.wallStep);
        clock->advance(c.passes);
        if (c.anotherBoot) clock->setBoot("00000000-0000-4000-8000-000000000000", 5s);
        EXPECT_EQ(other.list.hold("ovtokenaccount", ListFile::HoldKind::Claimed, std::nullopt,
                                  nullptr, nullptr),
                  c.found);
    }

    // An older version's hold: no time since boot, its wall-clock time an hour ahead of now.
    for (const bool holderRuns : {true, false}) {
        SCOPED_TRACE(holderRuns ? "an older version's, running" : "an older version's, ended");
        testsupport::ScratchDirectory scratch;
        ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
        const auto clock = std::make_shared<testsupport::FakeClock>();
        const auto inAnHour = std::chrono::duration_cast<std::chrono::microseconds>(
                                  (clock->wallNow() + 1h).time_since_epoch())
                                  .count();
        const std::string path = scratch.write(
            "orvane/list", std::string(ListFile::kHeader) +
                               "\novtokenaccount\t5\tclaimed\t7\t1\t7\t" +
                               std::to_string(inAnHour) + "\n" + ListFile::kEnd + "\n");
        std::set<std::uint64_t> running = {2};
        if (holderRuns) running.insert(7);
        ListInstance other(path, 2, &running, clock);
        EXPECT_EQ(other.list.hold("ovtokenaccount", ListFile::HoldKind::Claimed, std::nullopt,
                                  nullptr, nullptr),
                  holderRuns ? Held::HeldByAnother : Held::Done);
    }
}

namespace {

// What a version without holds made of a line: the account, and the digits after its first tab
// as the stamp (0 when they are not all digits), the largest of an account's lines kept; '#'
// lines skipped. It wrote back one "<account>\t<stamp>" line each.
ListFile::Entries readAsAVersionWithoutHolds(const std::string& content) {
    ListFile::Entries entries;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        const std::string digits = tab == std::string::npos ? "" : line.substr(tab + 1);
        ListFile::Stamp stamp = 0;
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
            stamp = std::stoull(digits);
        ListFile::Stamp& kept = entries[line.substr(0, tab)];
        kept = std::max(kept, stamp);
    }
    return entries;
}

std::string writtenByAVersionWithoutHolds(const ListFile::Entries& entries) {
    std::string content = std::string(ListFile::kHeader) + "\n";
    for (const auto& [account, stamp] : entries)
        content += account + "\t" + std::to_string(stamp) + "\n";
    return content + ListFile::kEnd + "\n";
}

}  // namespace

// Older versions beside this one: one without holds reads each held entry's stamp (and rewrites
// the file without the holds: the holder then finds its hold dropped, not taken, and its write
// kept); the first version with holds reads this version's hold as its own kind. A hold another
// holder took stays taken.
TEST(SecretStoreLeftBehindTest, OlderVersionsBesideThisOneReadItsEntriesAndHolds) {
    using Released = ListFile::Released;
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("orvane/list");
    std::set<std::uint64_t> running = {1, 2};
    ListInstance writer(path, 1, &running);
    ListFile::Entries listed;
    ASSERT_TRUE(writer.list.add({"ovtokenaccount", "ovpasswordaccount"}, nullptr, &listed));
    ListFile::Stamp marked = 0;
    for (const char* account : {"ovtokenaccount", "ovpasswordaccount"}) {
        ASSERT_EQ(writer.list.hold(account, ListFile::HoldKind::Replacing, std::nullopt, &marked,
                                   nullptr),
                  ListFile::Held::Done);
    }
    const std::string content = contentOf(path);
    EXPECT_EQ(readAsAVersionWithoutHolds(content), listed) << content;
    // The first version with holds reads a line of seven fields.
    EXPECT_NE(content.find("ovtokenaccount\t" + std::to_string(listed.at("ovtokenaccount")) +
                           "\treplacing\t1\t1\t1\t"),
              std::string::npos)
        << content;

    // A version without holds lists another account meanwhile, rewriting the file.
    ListFile::Entries older = readAsAVersionWithoutHolds(content);
    older["ovemailaccount"] = listed.at("ovtokenaccount") + 1;
    scratch.write("orvane/list", writtenByAVersionWithoutHolds(older));
    EXPECT_EQ(writer.list.release("ovtokenaccount", ListFile::HoldKind::Replacing,
                                  listed.at("ovtokenaccount"), true, nullptr),
              Released::Done);
    EXPECT_FALSE(ListFile(path).contains("ovtokenaccount"));

    // Taken by another holder (that one since gone): lost, whoever wrote the file last.
    running.erase(1);
    std::string taken = contentOf(path);
    const std::string plain =
        "ovpasswordaccount\t" + std::to_string(listed.at("ovpasswordaccount"));
    taken.insert(
        taken.find(ListFile::kEnd),
        plain + "\tclaimed\t3\t1\t3\t" + std::to_string(listed.at("ovpasswordaccount")) + "\n");
    scratch.write("orvane/list", taken);
    EXPECT_EQ(writer.list.release("ovpasswordaccount", ListFile::HoldKind::Replacing,
                                  listed.at("ovpasswordaccount"), true, nullptr),
              Released::TakenOver);
    EXPECT_TRUE(ListFile(path).contains("ovpasswordaccount"));
}

// Every listing is noted beside the list (<file>.signed-out) under the list's lock, before the
// list changes, and outlives its entry; a listing that cannot be noted is not written (running
// instances rely on the note once the entry is gone). An entry an older version listed, which the
// note lacks, counts as listed too.
TEST(SecretStoreLeftBehindTest, EveryListingIsNotedBesideTheListBeforeTheListHasIt) {
    testsupport::ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.sub("orvane").c_str(), 0700), 0);
    const std::string path = scratch.sub("orvane/list");
    ASSERT_EQ(::mkdir((path + ".signed-out").c_str(), 0700), 0);  // cannot be replaced
    ListFile list(path);
    ListFile::Entries listed;
    std::string error;
    EXPECT_FALSE(list.add({"ovtokenaccount"}, &error, &listed));
    EXPECT_NE(error.find("noted"), std::string::npos) << error;
    EXPECT_TRUE(listed.empty()) << "a listing not written told what it listed";
    EXPECT_FALSE(ListFile(path).contains("ovtokenaccount"));
    EXPECT_FALSE(list.contains("ovtokenaccount"))
        << "a listing not written is kept in memory as if it were listed";

    ASSERT_EQ(::rmdir((path + ".signed-out").c_str()), 0);
    scratch.write("orvane/list", std::string(ListFile::kHeader) + "\novpasswordaccount\t42\n" +
                                     ListFile::kEnd + "\n");
    EXPECT_EQ(ListFile(path).lastListed("ovpasswordaccount"), 42u);
    ASSERT_TRUE(list.add({"ovtokenaccount"}, &error, &listed)) << error;
    ASSERT_TRUE(list.remove("ovtokenaccount", nullptr));
    ASSERT_TRUE(list.remove("ovpasswordaccount", nullptr));
    EXPECT_EQ(ListFile(path).lastListed("ovtokenaccount"), listed.at("ovtokenaccount"));
    EXPECT_EQ(ListFile(path).lastListed("ovpasswordaccount"), 42u)
        << "an older version's listing left no note as its entry went";
}

// A holder in another PID namespace (a sandboxed build of the application, with a /proc of its
// own): its number means another process here, or none, so its hold stands until the long bound.
// A real holder: a child in a PID and mount namespace of its own.
TEST(SecretStoreLeftBehindTest, AHolderInAnotherPidNamespaceKeepsItsHold) {
    using namespace std::chrono_literals;
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("orvane/list");
    ASSERT_TRUE(ListFile(path).add({"ovtokenaccount"}, nullptr));
    int said[2] = {-1, -1}, hold[2] = {-1, -1};
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(said[0]);
        ::close(hold[1]);
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            const char no = 'n';
            (void)!::write(said[1], &no, 1);
            ::_exit(1);
        }
        const pid_t inside = ::fork();
        if (inside == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Its own /proc, as a sandbox has: its number 1 is itself there.
            char answer = 'n';
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("proc", "/proc", "proc", 0, nullptr) == 0) {
                ListFile list(path);
                answer = list.hold("ovtokenaccount", ListFile::HoldKind::Replacing, std::nullopt,
                                   nullptr, nullptr) == ListFile::Held::Done
                             ? 'y'
                             : 'h';
            }
            (void)!::write(said[1], &answer, 1);
            char end = 0;
            (void)!::read(hold[0], &end, 1);  // until the test lets go
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(inside, &status, 0);
        ::_exit(0);
    }
    ::close(said[1]);
    ::close(hold[0]);
    char answer = 0;
    const bool read = ::read(said[0], &answer, 1) == 1;
    const auto finish = [&] {
        ::close(hold[1]);
        ::close(said[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    };
    if (!read || answer == 'n') {
        finish();
        ORVANE_SKIP_UNLESS_PROVIDED()
            << "a PID and mount namespace of its own could not be made here (it needs root, "
               "or CAP_SYS_ADMIN)";
    }
    ASSERT_EQ(answer, 'y') << "the holder in its namespace did not get its hold";
    EXPECT_NE(contentOf(path).find("\treplacing\t1\t"), std::string::npos) << contentOf(path);

    const auto clock = std::make_shared<testsupport::FakeClock>();
    ListFile here(path, ListFile::Holder::thisProcess(), {}, clock);
    for (const auto passes :
         {std::chrono::steady_clock::duration(2s), std::chrono::steady_clock::duration(9min)}) {
        clock->advance(passes);
        EXPECT_EQ(here.hold("ovtokenaccount", ListFile::HoldKind::Claimed, std::nullopt, nullptr,
                            nullptr),
                  ListFile::Held::HeldByAnother);
    }
    clock->advance(2min);
    EXPECT_EQ(
        here.hold("ovtokenaccount", ListFile::HoldKind::Claimed, std::nullopt, nullptr, nullptr),
        ListFile::Held::Done)
        << "a holder hanging past 10 minutes kept its hold";
    finish();
}
