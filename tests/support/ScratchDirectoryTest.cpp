// A scratch directory goes with everything in it, permissions a test took away included, and
// leaves what its symbolic links point to as it was: a built binary a test links in stays runnable
// by everyone, and /dev/zero, which tests link to as a hostile file, open to every user after a
// run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ScratchDirectory.h"

namespace {

unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ScratchDirectory, GoesWholeAndLeavesWhatItsLinksPointTo) {
    testsupport::ScratchDirectory outside;
    const std::string target = outside.sub("program");
    std::ofstream(target) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
    std::string path;
    {
        testsupport::ScratchDirectory scratch;
        path = scratch.path();
        std::filesystem::create_directories(scratch.sub("locked/inside"));
        std::ofstream(scratch.sub("locked/inside/file")) << "x";
        std::filesystem::create_symlink(target, scratch.sub("locked/program"));
        std::filesystem::create_directory_symlink(outside.path(), scratch.sub("outside"));
        // Taken away by the test, as a test of an unreadable folder does.
        ASSERT_EQ(::chmod(scratch.sub("locked/inside").c_str(), 0), 0);
        ASSERT_EQ(::chmod(scratch.sub("locked").c_str(), 0500), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "the scratch directory is still there";
    EXPECT_EQ(mode(target), 0755u) << "the file a link pointed to changed its mode";
    EXPECT_EQ(mode(outside.path()), 0755u) << "the folder a link pointed to changed its mode";
    EXPECT_TRUE(std::filesystem::exists(target)) << "the file a link pointed to went";
}

}  // namespace
