// User logging end to end: calls in a child with a real crash context, record files read back in
// the parent. Key/value compaction and the A/B files are tables of cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kits/crash/CRKLog.h"
#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/CrashKit.h"
#include "kits/crash/capture/CRKContext.h"
#include "tests/kits/crash/UserLoggingTestRig.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using nlohmann::json;
using userlogtest::hexDecode;
using userlogtest::hexEncode;
using userlogtest::Limits;
using userlogtest::runWithContext;
using userlogtest::sectionsOf;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reading a missing file yields an empty string, so a find() on it gives npos and the expectation
// fails.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True for anything stat can see, a directory included.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The decoded pairs of a key/value file; a removed key shows as "<null>".
std::optional<Pairs> keyValues(const std::string& path) {
    // When sectionsOf cannot read the file, this gives nothing, and the expectations below use
    // that to mean the file is gone.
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

// One call of CRKUserLoggingRecordUserKeyValue. An empty value is passed as a null pointer, which
// records the key's removal.
struct KeyWrite {
    std::string key;
    std::optional<std::string> value;
};

// n writes of key with values "<prefix>0".."<prefix>n-1".
std::vector<KeyWrite> repeated(const std::string& key, int n, const std::string& prefix = "v") {
    std::vector<KeyWrite> writes;
    // For example, repeated("k", 3) gives k=v0, k=v1, k=v2, so the last value of a run of n is the
    // prefix with n-1.
    for (int i = 0; i < n; ++i) writes.push_back({key, prefix + std::to_string(i)});
    return writes;
}

// The left list is taken by value, extended, and returned, so write lists can be chained with +.
std::vector<KeyWrite> operator+(std::vector<KeyWrite> a, const std::vector<KeyWrite>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One compaction scenario: the user-key limit, the writes in call order, and what each of the two
// files must hold afterwards.
struct CompactionCase {
    const char* name;
    std::uint32_t maxCustomKeys;
    std::vector<KeyWrite> writes;
    std::optional<Pairs> incremental;  // nothing: the file is gone
    // Nothing here means no compacted file was ever written.
    std::optional<Pairs> compacted;
    const char* logged;  // a fragment sdk.log must hold, or null
};

// Keys are numbered from 100, so distinctKeys(0, 2) writes key100=value0 and key101=value1, and
// index 19 names key119.
std::vector<KeyWrite> distinctKeys(int from, int to) {
    std::vector<KeyWrite> writes;
    for (int i = from; i < to; ++i) {
        writes.push_back({"key" + std::to_string(100 + i), "value" + std::to_string(i)});
    }
    return writes;
}

// These are the pairs that distinctKeys(from, to) writes, in the same order.
Pairs distinctPairs(int from, int to) {
    Pairs pairs;
    for (int i = from; i < to; ++i) {
        pairs.emplace_back("key" + std::to_string(100 + i), "value" + std::to_string(i));
    }
    return pairs;
}

TEST(CRKUserLoggingTest, KeyValueStoresCompactEverySixtyFourRecords) {
    // Compaction runs when the 64th record is written, and it removes the incremental file. The
    // first case's three writes stay incremental. In the null case, gone=1, kept=2, gone=null and
    // 61 writes of kept (v0..v60) make 64 records, which leave only kept=v60.
    const CompactionCase cases[] = {
        {"below the mark the records stay incremental",
         16,
         {{"colour", "blue"}, {"size", "large \"quoted\""}, {"colour", std::nullopt}},
         Pairs{{"colour", "blue"}, {"size", "large \"quoted\""}, {"colour", "<null>"}},
         std::nullopt,
         nullptr},
        {"one key set 64 times leaves one compacted pair", 16, repeated("k", 64), std::nullopt,
         Pairs{{"k", "v63"}}, nullptr},
        {"a null value removes the key", 16,
         std::vector<KeyWrite>{{"gone", "1"}, {"kept", "2"}, {"gone", std::nullopt}} +
             repeated("kept", 61),
         std::nullopt, Pairs{{"kept", "v60"}}, nullptr},
        {"above the limit the oldest keys are kept", 16,
         distinctKeys(0, 20) + repeated("key119", 44), std::nullopt,
         [] {
             // The 20 distinct keys plus 44 more writes of key119 make 64 records. Only the first
             // 16 keys set survive the limit, so key119 and its value v43 are dropped entirely.
             Pairs p = distinctPairs(0, 16);
             return p;
         }(),
         "Truncating KV set, which is above max 16"},
        {"a second compaction keeps the first-set order", 2,
         std::vector<KeyWrite>{{"first", "a"}, {"second", "b"}} + repeated("second", 62) +
             std::vector<KeyWrite>{{"third", "c"}, {"first", "updated"}} + repeated("third", 62),
         std::nullopt, Pairs{{"first", "updated"}, {"second", "v61"}},
         "Truncating KV set, which is above max 2"},
        {"a limit of 0 keeps every key and says so", 0, distinctKeys(0, 2) + repeated("x", 62),
         std::nullopt,
         [] {
             // Key100, key101 and x are three keys above a limit of 0. The bad count is logged and
             // no key is removed, so x keeps its last value v61 from the run v0..v61.
             Pairs p = distinctPairs(0, 2);
             p.emplace_back("x", "v61");
             return p;
         }(),
         "Error: Computed a bad count of keys to remove"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string report = scratch.sub("report");
        ::mkdir(report.c_str(), 0700);
        Limits limits;
        limits.maxCustomKeys = c.maxCustomKeys;
        const auto end = runWithContext(report, limits, [&c] {
            for (const auto& write : c.writes) {
                CRKUserLoggingRecordUserKeyValue(write.key.c_str(),
                                                 write.value ? write.value->c_str() : nullptr);
            }
            return 0;
        });
        // A child that died shows as a signal, which is reported in place of the exit code.
        ASSERT_TRUE(end.exited) << "signal " << end.signal;
        ASSERT_EQ(end.exitCode, 0);
        EXPECT_EQ(keyValues(report + "/user_incremental_kv.crkrecord"), c.incremental);
        // The compacted file keeps keys in first-set order. In the limit-2 case, the first 64
        // records compact to first=a, second=v61. The next 64 add third and update first, and the
        // merge of first, second, third is cut to the first two.
        EXPECT_EQ(keyValues(report + "/user_compacted_kv.crkrecord"), c.compacted);
        if (c.logged) {
            EXPECT_NE(readText(report + "/sdk.log").find(c.logged), std::string::npos);
        }
        // Nothing of the user's store leaks into the kit's own.
        EXPECT_FALSE(exists(report + "/internal_incremental_kv.crkrecord"));
    }
}

TEST(CRKUserLoggingTest, KeysAreHexEncodedOnDiskAndBadPointersAreRefused) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    const auto end = runWithContext(report, {}, [] {
        CRKUserLoggingRecordUserKeyValue("name", "{\"a\":1}\n");
        // The address 16 is refused as a key, which drops that write, and clamped to null as a
        // value. So only two of the three calls reach the file.
        CRKUserLoggingRecordUserKeyValue(reinterpret_cast<const char*>(16), "value");
        CRKUserLoggingRecordUserKeyValue("clamped", reinterpret_cast<const char*>(16));
        return 0;
    });
    ASSERT_TRUE(end.exited);
    ASSERT_EQ(end.exitCode, 0);
    // The exact bytes: one kv object per line, with key and value hex-encoded, so the quote and
    // the line feed inside the value appear only as hex digits.
    const std::string raw = readText(report + "/user_incremental_kv.crkrecord");
    EXPECT_EQ(raw, "{\"kv\":{\"key\":\"" + hexEncode("name") + "\",\"value\":\"" +
                       hexEncode("{\"a\":1}\n") + "\"}}\n{\"kv\":{\"key\":\"" +
                       hexEncode("clamped") + "\",\"value\":null}}\n");
    const std::string log = readText(report + "/sdk.log");
    EXPECT_NE(log.find("User provided bad key"), std::string::npos);
    EXPECT_NE(log.find("Bad value pointer being clamped to nil"), std::string::npos);
}

// A damaged store costs what it holds, never what the other file holds: a garbage line is
// skipped, and a compacted file that cannot be read or replaced leaves the incremental records
// where they are.
TEST(CRKUserLoggingTest, CompactionSurvivesDamagedStores) {
    // This is what the incremental file must still hold after the 64 writes of k when compaction
    // cannot finish.
    Pairs all64;
    for (int i = 0; i < 64; ++i) all64.emplace_back("k", "v" + std::to_string(i));
    struct Case {
        const char* name;
        std::function<void(const std::string& compactedPath)> damage;
        std::optional<Pairs> incremental;
        std::optional<Pairs> compacted;
        const char* logged;
    };
    // In the second case the compacted path is made a directory, which cannot be opened as a file.
    // All 64 incremental records stay put and no compacted pairs can be read back.
    const Case cases[] = {
        {"a garbage line is skipped",
         [](const std::string& path) {
             // This writes a valid pair, a line that is not JSON, and a truncated object. Only
             // old=1 is read back, and the compaction appends k=v63 after it.
             std::ofstream(path) << "{\"kv\":{\"key\":\"" << hexEncode("old") << "\",\"value\":\""
                                 << hexEncode("1") << "\"}}\nnot json at all\n{\"kv\":{\"key\":\n";
         },
         std::nullopt, Pairs{{"old", "1"}, {"k", "v63"}}, nullptr},
        {"an unreadable compacted store keeps the incremental records",
         [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, all64, std::nullopt,
         "Unable to open compacted k-v file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string report = scratch.sub("report");
        ::mkdir(report.c_str(), 0700);
        const std::string compacted = report + "/user_compacted_kv.crkrecord";
        // The damage is done before the child starts, so the first compaction at the 64th write
        // meets it.
        c.damage(compacted);
        const auto end = runWithContext(report, {}, [] {
            for (int i = 0; i < 64; ++i) {
                CRKUserLoggingRecordUserKeyValue("k", ("v" + std::to_string(i)).c_str());
            }
            return 0;
        });
        ASSERT_TRUE(end.exited) << "signal " << end.signal;
        ASSERT_EQ(end.exitCode, 0);
        EXPECT_EQ(keyValues(report + "/user_incremental_kv.crkrecord"), c.incremental);
        EXPECT_EQ(keyValues(compacted), c.compacted);
        if (c.logged) {
            EXPECT_NE(readText(report + "/sdk.log").find(c.logged), std::string::npos);
        }
    }
}

// The messages of the log files, in order: what each of A and B holds.
std::vector<std::string> messages(const std::string& path) {
    std::vector<std::string> out;
    // A missing file gives an empty list, which the disabled-log case expects for both files.
    if (auto logs = sectionsOf(path, "log")) {
        for (const auto& log : *logs) out.push_back(hexDecode(log.at("msg").get<std::string>()));
    }
    return out;
}

TEST(CRKUserLoggingTest, LogFilesSwapWhenTheActiveOneIsFull) {
    // A log line is {"log":{"msg":"<2n hex digits>","time":<13 digits>}} and a line feed: 60
    // bytes for a message of 10 characters (13-digit milliseconds hold until the year 2286).
    constexpr std::uint32_t kLine = 60;
    struct Case {
        const char* name;
        std::uint32_t bufferSize;
        int count;
        std::vector<std::string> a, b;
    };
    // With room for two 60-byte lines, the first three writes go to A. After two writes A is at
    // exactly 120 bytes, which does not pass the size; the third passes it and makes B active for
    // message-03.
    const Case cases[] = {
        {"the write that passes the size is the last in its file",
         2 * kLine,
         4,
         {"message-00", "message-01", "message-02"},
         {"message-03"}},
        {"each full file empties the other and is replaced by it", 1, 5, {"message-04"}, {}},
        {"a size of 0 disables the log", 0, 3, {}, {}},
    };
    // With a size of 1 every write passes the size, so writes 0..4 alternate A, B, A, B, A. Each
    // swap empties the file becoming active, which leaves message-04 in A and B emptied by the
    // last swap.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string report = scratch.sub("report");
        ::mkdir(report.c_str(), 0700);
        Limits limits;
        limits.logBufferSize = c.bufferSize;
        const auto end = runWithContext(report, limits, [&c] {
            // With a size of 0, neither file holds a message afterwards.
            for (int i = 0; i < c.count; ++i) CRKLogQuiet("message-%02d", i);
            return 0;
        });
        ASSERT_TRUE(end.exited) << "signal " << end.signal;
        ASSERT_EQ(end.exitCode, 0);
        EXPECT_EQ(messages(report + "/log_a.crkrecord"), c.a);
        EXPECT_EQ(messages(report + "/log_b.crkrecord"), c.b);
    }
}

TEST(CRKUserLoggingTest, ALogLineCarriesItsTimeInMilliseconds) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    // The clock is read on each side of the child's run, so the recorded millisecond time must
    // fall between the two readings.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto end = runWithContext(report, {}, [] {
        CRKLogQuiet("%s has %d items and %.1f%%", "basket", 3, 99.5);
        // A null format adds no line, which is why exactly one section is expected below.
        CRKLogQuiet(nullptr);
        return 0;
    });
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_TRUE(end.exited);
    ASSERT_EQ(end.exitCode, 0);
    const auto logs = sectionsOf(report + "/log_a.crkrecord", "log");
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ(hexDecode(logs->at(0).at("msg").get<std::string>()), "basket has 3 items and 99.5%");
    const auto time = logs->at(0).at("time").get<std::int64_t>();
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
}

TEST(CRKUserLoggingTest, ALogBeforeTheKitStartedIsPrintedWithAWarningAndNotRecorded) {
    // This test process never starts a context, so the log cannot be recorded and is printed to
    // the console instead.
    ASSERT_FALSE(CRKContextIsInitialized());
    testsupport::ConsoleCapture console;
    CRKLog("early %d", 1);
    // A null format is accepted with no context too; only the first console line is checked.
    CRKLogQuiet(nullptr);
    const auto lines = console.lines();
    ASSERT_FALSE(lines.empty());
    // The formatted message follows the warning after a line feed.
    EXPECT_EQ(lines.front(),
              "[CrashKit:Crash] WARNING: CRKLog has been used before (or concurrently with) "
              "CrashKit initialization and cannot be recorded. The message was: \nearly 1");
}

std::vector<json> errorsIn(const std::string& path) {
    // A missing file counts as no errors.
    return sectionsOf(path, "error").value_or(std::vector<json>());
}

TEST(CRKUserLoggingTest, ErrorsAreCountedIntoTheirFilesAndCarryTheirDetails) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    Limits limits;
    // With a limit of 2, the first two errors fill errors_a and the third goes to errors_b.
    limits.maxCustomExceptions = 2;
    const auto end = runWithContext(report, limits, [] {
        HSTError error;
        error.domain = "com.example.\"store\"";
        error.code = -42;
        error.userInfo = {{"file", "a.txt"}, {"reason", "full"}};
        CrashKit::sharedInstance().recordError(error);
        // The info is cleared, so the second error writes no info member and only its extra_info.
        error.userInfo.clear();
        CrashKit::sharedInstance().recordError(error,
                                               std::map<std::string, std::string>{{"x", "1"}});
        error.code = 3;
        // An empty extra map writes no extra_info member at all, as b[0] shows.
        CrashKit::sharedInstance().recordError(error, std::map<std::string, std::string>{});
        return 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.exitCode, 0);
    const auto a = errorsIn(report + "/errors_a.crkrecord");
    const auto b = errorsIn(report + "/errors_b.crkrecord");
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(hexDecode(a[0].at("domain").get<std::string>()), "com.example.\"store\"");
    EXPECT_EQ(a[0].at("code"), -42);
    EXPECT_FALSE(a[0].at("stacktrace").empty());
    EXPECT_GT(a[0].at("time").get<std::uint64_t>(), 1700000000u);
    // Each info entry is a [key, value] pair of hex strings, in the order file, reason.
    EXPECT_EQ(a[0].at("info"),
              json::parse("[[\"" + hexEncode("file") + "\",\"" + hexEncode("a.txt") + "\"],[\"" +
                          hexEncode("reason") + "\",\"" + hexEncode("full") + "\"]]"));
    EXPECT_FALSE(a[0].contains("extra_info"));
    EXPECT_FALSE(a[1].contains("info"));
    EXPECT_EQ(a[1].at("extra_info"),
              json::parse("[[\"" + hexEncode("x") + "\",\"" + hexEncode("1") + "\"]]"));
    EXPECT_EQ(b[0].at("code"), 3);
    EXPECT_FALSE(b[0].contains("extra_info"));
}

TEST(CRKUserLoggingTest, ErrorsAreNotRecordedWhileErrorReportingIsOff) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    Limits limits;
    limits.errorReportingEnabled = false;
    const auto end = runWithContext(report, limits, [] {
        // With error reporting off in the limits, the call creates neither error file.
        CrashKit::sharedInstance().recordError(HSTError{"domain", 1, {}, {}, {}});
        return 0;
    });
    ASSERT_TRUE(end.exited);
    ASSERT_EQ(end.exitCode, 0);
    EXPECT_FALSE(exists(report + "/errors_a.crkrecord"));
    EXPECT_FALSE(exists(report + "/errors_b.crkrecord"));
}

// The user-data methods of the kit reach the right store under the right keys.
TEST(CRKUserLoggingTest, TheKitsUserDataMethodsRecordIntoTheKeyStores) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    const auto end = runWithContext(report, {}, [] {
        CrashKit& kit = CrashKit::sharedInstance();
        // The identity and platform setters write the internal store under namespaced keys. The
        // value setters take the value first and the key second, and they write the user store.
        kit.setUserIdentifier("u-1");
        kit.setUserName("Ana");
        kit.setUserEmail("ana@example.com");
        kit.setDevelopmentPlatformName("Qt");
        kit.setDevelopmentPlatformVersion("6.4");
        kit.setUserName(std::nullopt);
        kit.setObjectValue("text", "object");
        // The values -7, true and 1.5f are stored as the strings "-7", "1" and "1.5".
        kit.setIntValue(-7, "int");
        kit.setBoolValue(true, "bool");
        kit.setFloatValue(1.5f, "float");
        // An empty value records the key's removal as a null.
        kit.setObjectValue(std::nullopt, "object");
        return 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.exitCode, 0);
    const auto internal = keyValues(report + "/internal_incremental_kv.crkrecord");
    ASSERT_TRUE(internal);
    const Pairs expectedInternal = {{"com.crashkit.user-id", "u-1"},
                                    {"com.crashkit.user-name", "Ana"},
                                    {"com.crashkit.user-email", "ana@example.com"},
                                    {"com.crashkit.development-platform-name", "Qt"},
                                    {"com.crashkit.development-platform-version", "6.4"},
                                    {"com.crashkit.user-name", "<null>"}};
    EXPECT_EQ(*internal, expectedInternal);
    EXPECT_EQ(keyValues(report + "/user_incremental_kv.crkrecord"), (Pairs{{"object", "text"},
                                                                           {"int", "-7"},
                                                                           {"bool", "1"},
                                                                           {"float", "1.5"},
                                                                           {"object", "<null>"}}));
}

TEST(CRKUserLoggingTest, DevelopmentPlatformIsWriteOnly) {
    testsupport::ConsoleCapture console;
    // This runs in the test process without a context. Each getter answers empty and prints its
    // write-only line.
    EXPECT_EQ(CrashKit::sharedInstance().developmentPlatformName(), std::nullopt);
    EXPECT_EQ(CrashKit::sharedInstance().developmentPlatformVersion(), std::nullopt);
    EXPECT_TRUE(console.contains("[CrashKit] developmentPlatformName is write-only"));
    EXPECT_TRUE(console.contains("[CrashKit] developmentPlatformVersion is write-only"));
}

}  // namespace
