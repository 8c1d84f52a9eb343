// The internal log: its conversions, its level gate, and lines that stay whole when threads log
// at once (each line is one write to an O_APPEND descriptor).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/os/Files.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// target() bundles the path with pointers to fd_ and level_, so the log reaches the descriptor
// through fd_ and a test can change the level between calls; fd_ stays -1 until a descriptor is
// put there, which the destructor then closes.
class LogFixture : public ::testing::Test {
protected:
    ~LogFixture() override {
        if (fd_ >= 0) ::close(fd_);
    }
    CRKSDKLogTarget target() { return {path_.c_str(), &fd_, &level_}; }
    std::string contents() const { return platform::readFile(path_).value_or("<none>"); }

    testsupport::ScratchDirectory scratch_;
    std::string path_ = scratch_.sub("sdk.log");
    int fd_ = -1;
    int level_ = CRKLogLevelDebug;
};

TEST_F(LogFixture, FormatsEachConversion) {
    const auto t = target();
    // Through variables, so that the compiler's format check lets the odd cases through.
    const char* volatile none = nullptr;
    const char* volatile unknownFormat = "unknown %q and a lone %";
    crashtest::expectNoHeapUse([&] {
        CRKSDKFileLogTo(t, CRKLogLevelWarn, "WARN  [%s:%d] Signal: %d\n", "CRKSignalHandler", 286,
                        11);
        // %p prints 0x and lowercase hex, and a null pointer as 0x0.
        CRKSDKFileLogTo(t, CRKLogLevelInfo, "INFO  [%s:%d] Mapping: %p %p, total: %zu K\n", "f", 1,
                        reinterpret_cast<void*>(0x7f0012345000), static_cast<void*>(nullptr),
                        static_cast<std::size_t>(568));
        // -2147483647 - 1 keeps INT_MIN an int, since 2147483648 alone does not fit one; %% prints
        // a single percent and a null %s prints (null).
        CRKSDKFileLogTo(t, CRKLogLevelDebug, "%u %x %d %ld %llu %lx %zd %i %c %s 100%%\n",
                        4000000000u, 0xbeefu, -2147483647 - 1, -5L, 18446744073709551615ull,
                        0xabcUL, static_cast<ssize_t>(-3), 7, 'z', none);
        // An unknown conversion and a trailing lone % are copied as they stand, and no newline is
        // added.
        CRKSDKFileLogTo(t, CRKLogLevelDebug, unknownFormat);
    });
    EXPECT_EQ(contents(),
              "WARN  [CRKSignalHandler:286] Signal: 11\n"
              "INFO  [f:1] Mapping: 0x7f0012345000 0x0, total: 568 K\n"
              "4000000000 beef -2147483648 -5 18446744073709551615 abc -3 7 z (null) 100%\n"
              "unknown %q and a lone %");
}

TEST_F(LogFixture, DropsMessagesBelowTheLevel) {
    // At level Warn a Debug message is dropped and an Error one kept; lowering the level again
    // lets Debug through.
    level_ = CRKLogLevelWarn;
    CRKSDKFileLogTo(target(), CRKLogLevelDebug, "debug\n");
    CRKSDKFileLogTo(target(), CRKLogLevelError, "error\n");
    level_ = CRKLogLevelDebug;
    CRKSDKFileLogTo(target(), CRKLogLevelDebug, "debug again\n");
    EXPECT_EQ(contents(), "error\ndebug again\n");
}

TEST_F(LogFixture, CutsALongLineShortInsteadOfSpilling) {
    // A line twice the capacity is cut to capacity - 1 characters, and its newline is lost with
    // the cut.
    const std::string longText(2 * CRKSDKLogLineCapacity, 'x');
    CRKSDKFileLogTo(target(), CRKLogLevelError, "%s\n", longText.c_str());
    EXPECT_EQ(contents(), std::string(CRKSDKLogLineCapacity - 1, 'x'));
}

TEST_F(LogFixture, KeepsLinesOfConcurrentThreadsWhole) {
    // 4 threads write 1200 lines in all; a line torn by another thread's write would fail the
    // parse, lose its tail or change the count.
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const auto t = target();
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([t, id] {
            for (int n = 0; n < kLines; ++n) {
                CRKSDKFileLogTo(t, CRKLogLevelInfo,
                                "INFO  [%s:%d] thread %d line %d of a line long enough to be "
                                "written in pieces if it were written a character at a time\n",
                                "worker", id, id, n);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(contents());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        int id = -1;
        int n = -1;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "INFO  [worker:%d] thread %*d line %d of a line", &id, &n), 2)
            << line;
        // The tail shows that the line reached its end unbroken.
        EXPECT_NE(line.find("at a time"), std::string::npos) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogFixture, WritesNothingWithoutAPath) {
    // Without a path nothing is opened, so no descriptor is stored in fd_.
    CRKSDKFileLogTo({nullptr, &fd_, &level_}, CRKLogLevelError, "lost\n");
    EXPECT_EQ(fd_, -1);
}

}  // namespace
