// The upload room does not reach the crash-time log itself: its lines reach this run's sdk.log
// only because start-up points them there when it makes the crash context.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kits/crash/upload/CRKPackageReportOperation.h"
#include "platform/os/Files.h"
#include "tests/kits/crash/UserLoggingTestRig.h"
#include "tests/support/ScratchDirectory.h"

namespace {

TEST(CRKUploadLogTest, TheUploadRoomsLinesReachTheRunsLog) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("run");
    ::mkdir(report.c_str(), 0700);
    const std::string nowhere = scratch.sub("missing") + "/signal.crkrecord.gz";
    const auto end = userlogtest::runWithContext(report, {}, [&] {
        // A compression that cannot open its file: the packaging's own log line.
        return CRKPackageReportOperation::compressData("record", nowhere) ? 1 : 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.exitCode, 0);
    const std::string log = platform::readFile(report + "/sdk.log").value_or("");
    EXPECT_NE(log.find("ERROR [-[CRKPackageReportOperation compressData:toPath:]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("unable to open file for compression"), std::string::npos) << log;
}

}  // namespace
