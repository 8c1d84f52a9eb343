// The report an application's delegate sees: its fields read through to the report directory,
// and the values set on it written into that report's own key/value files (not the running
// one's), with the running context's limits, and only once the context is initialised.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kits/crash/CRKReport.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "platform/os/Files.h"
#include "tests/kits/crash/UserLoggingTestRig.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using userlogtest::hexDecode;
using userlogtest::Limits;
using userlogtest::runWithContext;
using userlogtest::sectionsOf;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The decoded pairs of a key/value file; a removed key shows as "<null>"; nothing without one.
std::optional<Pairs> keyValuesIn(const std::string& path) {
    const auto sections = sectionsOf(path, "kv");
    if (!sections) return std::nullopt;
    Pairs pairs;
    for (const auto& kv : *sections) {
        pairs.emplace_back(hexDecode(kv.at("key").get<std::string>()),
                           kv.at("value").is_null() ? std::string("<null>")
                                                    : hexDecode(kv.at("value").get<std::string>()));
    }
    return pairs;
}

const char* const kMetadata =
    "{\"identity\":{\"generator\":\"CrashKit Mac SDK/3.8.3\",\"api_key\":\"key\","
    "\"started_at\":1700000000,\"session_id\":\"0123abcd\"}}\n"
    "{\"host\":{\"os_build_version\":\"6.1.0-13-amd64\",\"os_display_version\":\"12.4.0\"}}\n"
    "{\"application\":{\"bundle_id\":\"com.example\",\"build_version\":\"77\","
    "\"display_version\":\"2.1\"}}\n";

TEST(CRKReportTest, ReadsThroughToTheReportDirectory) {
    testsupport::ScratchDirectory scratch;
    scratch.write("earlier/metadata.crkrecord", kMetadata);
    const CRKReport report(CRKInternalReport::reportWithPath(scratch.sub("earlier")));
    EXPECT_EQ(report.identifier(), "0123abcd");
    EXPECT_EQ(report.bundleVersion(), "77");
    EXPECT_EQ(report.bundleShortVersionString(), "2.1");
    EXPECT_EQ(report.OSVersion(), "12.4.0");
    EXPECT_EQ(report.OSBuildVersion(), "6.1.0-13-amd64");
    EXPECT_EQ(report.dateCreated().time_since_epoch(), std::chrono::seconds(1700000000));
    EXPECT_EQ(report.crashedOnDate(), report.dateCreated());
    EXPECT_FALSE(report.isCrash());
    // Nothing is kept: a crash record written later shows at the next question.
    scratch.write("earlier/signal.crkrecord", "{\"signal\":{}}\n");
    EXPECT_TRUE(report.isCrash());
    EXPECT_FALSE(report.customKeys());
}

TEST(CRKReportTest, ValuesGoIntoTheReportsOwnFilesWithTheRunningLimits) {
    testsupport::ScratchDirectory scratch;
    const std::string current = scratch.sub("current");
    const std::string earlier = scratch.sub("earlier");
    ::mkdir(current.c_str(), 0700);
    ::mkdir(earlier.c_str(), 0700);
    Limits limits;
    limits.maxCustomKeys = 3;
    const auto end = runWithContext(current, limits, [&] {
        CRKReport report(CRKInternalReport::reportWithPath(earlier, "0123abcd"));
        report.setUserIdentifier("u-1");
        report.setUserName("Ana");
        report.setUserEmail("ana@example.com");
        report.setUserName(std::nullopt);
        // Read back: nothing, whatever was set.
        if (report.userName() || report.userIdentifier() || report.userEmail()) return 2;
        if (report.customKeys()) return 3;
        const CRKKeyValueStorage user = report.userKVStorage();
        const CRKKeyValueStorage internal = report.internalKVStorage();
        if (user.maxCount != 3 || user.maxIncrementalCount != 64) return 4;
        if (internal.maxCount != 32 || internal.maxIncrementalCount != 64) return 5;
        if (std::string(user.incrementalPath) != earlier + "/user_incremental_kv.crkrecord") {
            return 6;
        }
        // 64 user records fill the incremental file: the compaction folds them into the
        // report's compacted file, keeping the first 3 keys of the running limit.
        for (int i = 0; i < 64; ++i) {
            report.setObjectValue("v" + std::to_string(i), "key" + std::to_string(i % 5));
        }
        return 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.exitCode, 0);
    EXPECT_EQ(keyValuesIn(earlier + "/internal_incremental_kv.crkrecord"),
              (Pairs{{"com.crashkit.user-id", "u-1"},
                     {"com.crashkit.user-name", "Ana"},
                     {"com.crashkit.user-email", "ana@example.com"},
                     {"com.crashkit.user-name", "<null>"}}));
    EXPECT_EQ(keyValuesIn(earlier + "/user_incremental_kv.crkrecord"), std::nullopt);
    EXPECT_EQ(keyValuesIn(earlier + "/user_compacted_kv.crkrecord"),
              (Pairs{{"key0", "v60"}, {"key1", "v61"}, {"key2", "v62"}}));
    // The running report got none of it.
    EXPECT_EQ(keyValuesIn(current + "/internal_incremental_kv.crkrecord"), std::nullopt);
    EXPECT_EQ(keyValuesIn(current + "/user_incremental_kv.crkrecord"), std::nullopt);
    EXPECT_EQ(keyValuesIn(current + "/user_compacted_kv.crkrecord"), std::nullopt);
}

TEST(CRKReportTest, IgnoresEveryValueBeforeTheContextIsInitialised) {
    // This test process never starts a crash context.
    testsupport::ScratchDirectory scratch;
    const std::string earlier = scratch.sub("earlier");
    ::mkdir(earlier.c_str(), 0700);
    {
        CRKReport report(CRKInternalReport::reportWithPath(earlier, "0123abcd"));
        report.setUserName("Ana");
        report.setObjectValue("v", "k");
    }
    EXPECT_TRUE(platform::listDirectory(earlier).empty());
}

}  // namespace
