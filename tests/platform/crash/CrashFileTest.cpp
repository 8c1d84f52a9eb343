// Crash-time files: the three ways of opening, private permissions, close-on-exec, and failures
// reported with their reason.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/crash/CrashFile.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::crash::CrashFile;
using platform::crash::OpenMode;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so it
// never equals the expected content.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// With umask 0 the mode on disk is exactly the one asked for.
class CrashFileTest : public ::testing::Test {
protected:
    // The previous umask is kept and put back in TearDown, so the zero mask never outlives one
    // test.
    void SetUp() override { savedUmask_ = ::umask(0); }
    void TearDown() override { ::umask(savedUmask_); }

    // Each test gets its own directory, so names such as "log" or "link" never meet files from
    // another test.
    testsupport::ScratchDirectory scratch_;

private:
    mode_t savedUmask_ = 0;
};

struct OpenCase {
    const char* name;
    OpenMode mode;
    mode_t permissions;
};

// Only the CrashFile calls run inside expectNoHeapUse, and their results are copied out; building
// paths before and checking results after stay outside it.
TEST_F(CrashFileTest, CreatedFilesHaveTheAskedModeAndCloseOnExec) {
    const OpenCase cases[] = {
        {"exclusive", OpenMode::CreateExclusive, platform::crash::kPrivateFileMode},
        {"truncate", OpenMode::Truncate, platform::crash::kPrivateFileMode},
        {"append", OpenMode::Append, platform::crash::kPrivateFileMode},
        {"exclusive, explicit mode", OpenMode::CreateExclusive, 0640},
    };
    for (const OpenCase& c : cases) {
        const std::string path = scratch_.sub(c.name);
        bool opened = false;
        bool written = false;
        bool closed = false;
        int descriptorFlags = -1;
        crashtest::expectNoHeapUse(
            [&] {
                CrashFile file;
                // A case asking for kPrivateFileMode uses the two-argument open, so the default
                // mode is tested; any other mode, such as 0640, goes through the three-argument
                // form.
                opened = c.permissions == platform::crash::kPrivateFileMode
                             ? file.open(path.c_str(), c.mode)
                             : file.open(path.c_str(), c.mode, c.permissions);
                // The descriptor flags are read before close, while the descriptor still belongs
                // to the file.
                descriptorFlags = ::fcntl(file.fd(), F_GETFD);
                written = file.write("record", 6);
                closed = file.close();
            },
            c.name);
        // ASSERT returns from the whole test, so a failed open stops the remaining cases instead
        // of checking a file that is not there.
        ASSERT_TRUE(opened) << c.name;
        EXPECT_TRUE(written) << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_TRUE(descriptorFlags & FD_CLOEXEC) << c.name;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << c.name;
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits; with umask 0, asking for 0640 must read back exactly 0640.
        EXPECT_EQ(info.st_mode & 07777, c.permissions) << c.name;
        EXPECT_EQ(slurp(path), "record") << c.name;
    }
}

TEST_F(CrashFileTest, CreateExclusiveRefusesWhatIsAlreadyThere) {
    const std::string existing = scratch_.write("existing", "earlier record");
    const std::string link = scratch_.sub("link");
    ASSERT_EQ(::symlink(scratch_.sub("elsewhere").c_str(), link.c_str()), 0);

    // An exclusive create must treat a dangling symlink as already there, giving EEXIST, just as
    // for a regular file.
    for (const std::string& path : {existing, link}) {
        bool opened = true;
        int error = 0;
        crashtest::expectNoHeapUse([&] {
            CrashFile file;
            opened = file.open(path.c_str(), OpenMode::CreateExclusive);
            error = file.error();
        });
        EXPECT_FALSE(opened) << path;
        EXPECT_EQ(error, EEXIST) << path;
    }
    EXPECT_EQ(slurp(existing), "earlier record");
    EXPECT_NE(::access(scratch_.sub("elsewhere").c_str(), F_OK), 0)
        << "a dangling link must not lead to a file being created at its target";
}

TEST_F(CrashFileTest, TruncateReplacesAndAppendExtends) {
    const std::string path = scratch_.write("log", "old content");
    // The file object ends with each lambda, so the truncating write is done before slurp reads it
    // and before the append starts.
    crashtest::expectNoHeapUse([&] {
        CrashFile file;
        file.open(path.c_str(), OpenMode::Truncate);
        file.write("new", 3);
    });
    EXPECT_EQ(slurp(path), "new");
    crashtest::expectNoHeapUse([&] {
        CrashFile file;
        file.open(path.c_str(), OpenMode::Append);
        file.write("+more", 5);
    });
    EXPECT_EQ(slurp(path), "new+more");
}

// A plain function pointer means each case's lambda captures nothing; the missing path comes in as
// an argument instead.
struct FailureCase {
    const char* name;
    // Answers the call's result and the reason it gave.
    bool (*run)(const char* missingPath, int& error);
    int expectedError;
};

TEST_F(CrashFileTest, FailuresGiveTheirReason) {
    const FailureCase cases[] = {
        {"open in a missing directory",
         [](const char* missingPath, int& error) {
             CrashFile file;
             const bool ok = file.open(missingPath, OpenMode::Truncate);
             error = file.error();
             return ok;
         },
         ENOENT},
        {"write with nothing open",
         [](const char*, int& error) {
             CrashFile file;
             const bool ok = file.write("x", 1);
             error = file.error();
             return ok;
         },
         EBADF},
        {"write to a full device",
         [](const char*, int& error) {
             // Writes to /dev/full fail with ENOSPC, which gives a failing write without filling a
             // real disk.
             CrashFile file(::open("/dev/full", O_WRONLY | O_CLOEXEC));
             const bool ok = file.write("x", 1);
             error = file.error();
             return ok;
         },
         ENOSPC},
        {"close of a descriptor closed behind the object's back",
         [](const char*, int& error) {
             CrashFile file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
             ::close(file.fd());
             // The descriptor was already closed by ::close above, so the object's own close sees
             // EBADF.
             const bool ok = file.close();
             error = file.error();
             // Closed once, even when close failed: a second attempt has nothing to close.
             return ok || file.isOpen();
         },
         EBADF},
        {"writeAll to a read-only descriptor",
         [](const char*, int& error) {
             const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             // writeAll reports its reason through the pointer rather than through an object, and
             // writing to a read-only descriptor gives EBADF.
             const bool ok = platform::crash::writeAll(fd, "x", 1, &error);
             ::close(fd);
             return ok;
         },
         EBADF},
    };
    for (const FailureCase& c : cases) {
        // The "missing" directory is never created, so opening a file inside it fails with ENOENT.
        const std::string missingPath = scratch_.sub("missing/file");
        bool ok = true;
        int error = 0;
        crashtest::expectNoHeapUse([&] { ok = c.run(missingPath.c_str(), error); }, c.name);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(error, c.expectedError) << c.name;
    }
}

TEST_F(CrashFileTest, ReleasedDescriptorIsLeftOpen) {
    const std::string path = scratch_.sub("released");
    int fd = -1;
    crashtest::expectNoHeapUse([&] {
        CrashFile file;
        file.open(path.c_str(), OpenMode::CreateExclusive);
        // release hands the descriptor to the caller, who closes it below.
        fd = file.release();
    });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1) << "the object closed a descriptor it had handed over";
    ::close(fd);
}

}  // namespace
