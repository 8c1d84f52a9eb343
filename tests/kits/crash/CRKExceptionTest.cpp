// The exception record: uncaught C++ exceptions end a forked child through the terminate
// handler, which must leave the exception record behind, allocate nothing and let the child die
// by SIGABRT; custom exceptions go through user logging's A/B files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include "kits/crash/CRKException.h"
#include "kits/crash/CrashKit.h"
#include "kits/crash/capture/CRKDemangle.h"
#include "tests/kits/crash/UserLoggingTestRig.h"
#include "tests/support/AllocationTripwire.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using nlohmann::json;
using userlogtest::hexDecode;
using userlogtest::Limits;
using userlogtest::runWithContext;
using userlogtest::sectionsOf;

// An address that cannot be read: a page reserved without access and kept. A page mapped and
// given back is not enough: the next mapping of its size (a sanitizer's allocator, a thread's
// start) may take its place before the exception is thrown.
const void* unreadableAddress() {
    // Static, so the page is mapped once on the first call and every later case gets the same
    // address; with PROT_NONE, any read through it faults.
    static void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// One row of the table below: raise runs on a thread of its own, and the two expected values are
// compared with the record's name and reason after they are hex-decoded.
struct Uncaught {
    const char* name;
    std::function<void()> raise;
    std::string expectedName;
    std::optional<std::string> expectedReason;  // nothing: recorded as null (unreadable)
};

// Each case runs in a child through runWithContext, so the test process survives the terminate
// that every case causes.
TEST(CRKExceptionTest, AnUncaughtExceptionLeavesItsRecordAndEndsTheProcessBySIGABRT) {
    // An int has no message, so its reason is expected empty but present, while the two unreadable
    // pointers must leave a null reason. The C string's expected name "const char *" differs from
    // what CRKDemangleTypeName gives for the same type in the test below.
    const Uncaught cases[] = {
        {"runtime error", [] { throw std::runtime_error("disk on fire"); }, "std::runtime_error",
         "disk on fire"},
        {"C string", [] { throw "a thrown C string"; }, "const char *", "a thrown C string"},
        {"standard string", [] { throw std::string("a standard string"); }, "std::string",
         "a standard string"},
        {"the kit's test exception", [] { CrashKit::throwException(); }, "CrashKitTestException",
         "This is an Objective-C exception using for testing."},
        {"not an exception class", [] { throw 42; }, "int", ""},
        {"C string pointing at unreadable memory",
         [] { throw static_cast<const char*>(unreadableAddress()); }, "const char *", std::nullopt},
        {"exception pointer to unreadable memory",
         [] { throw static_cast<const std::runtime_error*>(unreadableAddress()); },
         "std::runtime_error const*", std::nullopt},
    };
    // Each case gets a fresh scratch directory, so a record left by an earlier case cannot satisfy
    // a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string report = scratch.sub("report");
        ::mkdir(report.c_str(), 0700);
        // On a thread of its own, where nothing catches: the test framework's body would.
        const auto end = runWithContext(report, {}, [&c] {
            // The throw escapes the thread's function and calls std::terminate, which ends the
            // child before join returns; return 1 is reached only if nothing terminated, and the
            // exited check below then fails.
            std::thread(c.raise).join();
            return 1;
        });
        ASSERT_FALSE(end.timedOut);
        // The child must die by a signal: an exit, even with code 0, means the handler did not end
        // it by aborting.
        ASSERT_FALSE(end.exited) << "exit code " << end.exitCode;
        EXPECT_EQ(end.signal, SIGABRT);
        // Exactly one exception section is allowed, so both a missing record and a doubled one
        // fail.
        const auto exceptions = sectionsOf(report + "/exception.crkrecord", "exception");
        ASSERT_TRUE(exceptions);
        ASSERT_EQ(exceptions->size(), 1u);
        const json& record = exceptions->front();
        EXPECT_EQ(record.at("type"), "c++");
        // Name and reason are stored hex-encoded in the record, and hexDecode turns them back into
        // text for comparison.
        EXPECT_EQ(hexDecode(record.at("name").get<std::string>()), c.expectedName);
        if (c.expectedReason) {
            EXPECT_EQ(hexDecode(record.at("reason").get<std::string>()), *c.expectedReason);
        } else {
            EXPECT_TRUE(record.at("reason").is_null());
        }
        // The time must exceed a fixed lower bound, which a zero or unset time would not.
        EXPECT_GT(record.at("time").get<std::uint64_t>(), 1700000000u);
        // An uncaught C++ record has no frames key, unlike the custom records tested further down.
        EXPECT_FALSE(record.contains("frames"));
    }
}

// The test's own terminate handler, installed before the kit's: the kit chains to it after
// recording, and it reports through the exit status how many heap calls the recording made.
std::optional<testsupport::NoAllocationSection> recordingSection;
// Exit codes that the chained handler reports, kept apart from the 0 and 1 that the test bodies
// return.
constexpr int kChainedWithoutAllocation = 70;
constexpr int kChainedAfterAllocating = 71;

// If recordingSection was never emplaced, the count is taken as 1. A handler reached without
// passing through the catch block therefore reports the allocating code. Both allocations and
// releases count, so any heap call at all fails the test.
void reportingTerminateHandler() {
    const std::size_t used =
        recordingSection ? recordingSection->allocations() + recordingSection->releases() : 1;
    ::_exit(used == 0 ? kChainedWithoutAllocation : kChainedAfterAllocating);
}

TEST(CRKExceptionTest, TheTerminateHandlerRecordsWithoutTouchingTheHeapAndChains) {
    // Without a replaced malloc the section counts nothing, and a zero would prove nothing.
    if (!testsupport::NoAllocationSection::armed()) GTEST_SKIP() << "malloc is not replaced";
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    const auto end = crashtest::runInChild([&report] {
        // Installed before runWithContext starts the kit, so the kit finds this handler as the
        // pre-existing one and chains to it. The inner child inherits it across the fork.
        std::set_terminate(reportingTerminateHandler);
        return runWithContext(report, {},
                              [] {
                                  std::thread([] {
                                      try {
                                          throw std::runtime_error("counted");
                                      } catch (...) {
                                          // The object exists: from here on the rethrow, the
                                          // terminate handler and the recording must not use the
                                          // heap.
                                          recordingSection.emplace();
                                          // Rethrowing from catch(...) lets the exception escape
                                          // the thread function, so terminate runs with the
                                          // counting section already open.
                                          throw;
                                      }
                                  }).join();
                                  // Reached only if terminate never ran.
                                  return 1;
                              })
            .exitCode;
    });
    // Here the child exits instead of dying by SIGABRT, because the chained handler calls _exit
    // before any abort can happen.
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    // The inner child's status passed on by the outer one.
    EXPECT_EQ(end.exitCode, kChainedWithoutAllocation);
    const auto exceptions = sectionsOf(report + "/exception.crkrecord", "exception");
    ASSERT_TRUE(exceptions);
    ASSERT_EQ(exceptions->size(), 1u);
    // Counting the heap calls does not stop the reason from being recorded.
    EXPECT_EQ(hexDecode(exceptions->front().at("reason").get<std::string>()), "counted");
    const std::string log = [&] {
        std::ifstream in(report + "/sdk.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Both log lines show that the kit put the test's handler back and then called it.
    EXPECT_NE(log.find("restoring pre-existing handler"), std::string::npos);
    EXPECT_NE(log.find("invoking pre-existing handler"), std::string::npos);
}

std::vector<json> customIn(const std::string& path) {
    // A missing file or one without exception sections counts as zero records instead of failing.
    return sectionsOf(path, "exception").value_or(std::vector<json>());
}

TEST(CRKExceptionTest, CustomExceptionsGoToTheirABFilesWithinTheLimit) {
    struct Case {
        const char* name;
        bool enabled;
        std::uint32_t limit;
        int count;
        std::size_t inA, inB;
    };
    // Worked trace for the limit of 2 with 5 records: records 1 and 2 fill A, records 3 and 4 fill
    // B, and record 5 finds both full, so A, the older file, is emptied and takes it, giving A 1
    // and B 2.
    const Case cases[] = {
        {"within the limit", true, 2, 2, 2, 0},
        {"past the limit the other file takes over", true, 2, 3, 2, 1},
        {"the next filling empties the older file", true, 2, 5, 1, 2},
        {"switched off in the settings: refused", false, 2, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string report = scratch.sub("report");
        ::mkdir(report.c_str(), 0700);
        Limits limits;
        limits.maxCustomExceptions = c.limit;
        // When the setting is off, every record is refused and neither file gets anything.
        limits.customExceptionsEnabled = c.enabled;
        const auto end = runWithContext(report, limits, [&c] {
            for (int i = 0; i < c.count; ++i) {
                CrashKit::sharedInstance().recordCustomExceptionName("Custom" + std::to_string(i),
                                                                     "reason", {});
            }
            return 0;
        });
        ASSERT_TRUE(end.exited) << "signal " << end.signal;
        ASSERT_EQ(end.exitCode, 0);
        EXPECT_EQ(customIn(report + "/custom_exception_a.crkrecord").size(), c.inA);
        EXPECT_EQ(customIn(report + "/custom_exception_b.crkrecord").size(), c.inB);
        struct stat info;
        // stat must fail: a custom exception never writes the fatal exception record.
        EXPECT_NE(::stat((report + "/exception.crkrecord").c_str(), &info), 0)
            << "a custom exception is not fatal";
    }
}

TEST(CRKExceptionTest, CustomExceptionFramesAreWrittenInOrder) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    const auto end = runWithContext(report, {}, [] {
        // The first frame sets every field; the second is built from an address alone.
        CRKStackFrame first = CRKStackFrame::withSymbol("main");
        first.address = 0x401000;
        first.offset = 16;
        first.library = "orvane";
        first.fileName = "main.cpp";
        first.lineNumber = 12;
        CrashKit::sharedInstance().recordCustomExceptionName(
            "Parse", "bad input", {first, CRKStackFrame::withAddress(0x7f0000001234ull)});
        return 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.exitCode, 0);
    const auto records = customIn(report + "/custom_exception_a.crkrecord");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("type"), "custom");
    EXPECT_EQ(hexDecode(records[0].at("name").get<std::string>()), "Parse");
    const json& frames = records[0].at("frames");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].at("pc"), 0x401000);
    EXPECT_EQ(hexDecode(frames[0].at("symbol").get<std::string>()), "main");
    EXPECT_EQ(frames[0].at("offset"), 16);
    EXPECT_EQ(hexDecode(frames[0].at("library").get<std::string>()), "orvane");
    EXPECT_EQ(hexDecode(frames[0].at("file").get<std::string>()), "main.cpp");
    EXPECT_EQ(frames[0].at("line"), 12);
    EXPECT_EQ(frames[1], json::parse("{\"pc\":139637976732212,\"offset\":0,\"line\":0}"));
}

TEST(CRKExceptionTest, NothingIsRecordedBeforeTheContextIsInitialized) {
    // The test process itself has no crash context.
    CRKExceptionRecord(CRKExceptionTypeCustom, "n", "r", nullptr, false);
    // The test passes only if both calls return without ending the test process and neither one
    // initializes the context.
    CRKExceptionRecord(CRKExceptionTypeCpp, "n", "r", nullptr, true);
    EXPECT_FALSE(CRKContextIsInitialized());
}

// On success the readable name is written to out; on failure out holds the mangled input unchanged
// and the call returns false.
TEST(CRKDemangleTest, ThrownTypeNamesReadAsWritten) {
    struct Case {
        const char* mangled;
        const char* readable;
        bool demangled;
    };
    // The typeid rows depend on the runtime's mangling, which is where the std::__cxx11 spelling
    // of std::string comes from. In the anonymous-namespace row the leading '*' is dropped and
    // _GLOBAL__N_1 reads as "(anonymous namespace)".
    const Case cases[] = {
        {typeid(std::runtime_error).name(), "std::runtime_error", true},
        {typeid(const char*).name(), "char const*", true},
        {typeid(std::string).name(),
         "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char>>", true},
        {typeid(CrashKitTestException).name(), "CrashKitTestException", true},
        {"N3app6detail5ErrorE", "app::detail::Error", true},
        {"PKSt13runtime_error", "std::runtime_error const*", true},
        {"N3app3BoxILi3ELin2EEE", "app::Box<3, -2>", true},
        {"St6vectorIiSaIiEE", "std::vector<int, std::allocator<int>>", true},
        {"*N12_GLOBAL__N_15LocalE", "(anonymous namespace)::Local", true},
        {"FvvE", "FvvE", false},                // a function type: outside the subset
        {"N3app5Error", "N3app5Error", false},  // cut short
        {"99x", "99x", false},                  // a length past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mangled);
        // 256 bytes are enough for every readable name in the table.
        char out[256];
        const bool ok = CRKDemangleTypeName(c.mangled, out, sizeof out);
        EXPECT_EQ(ok, c.demangled);
        EXPECT_STREQ(out, c.readable);
    }
    char small[8];
    // An 8-byte buffer truncates the output to 7 characters plus the terminator; the return value
    // is not checked here.
    CRKDemangleTypeName("St13runtime_error", small, sizeof small);
    EXPECT_STREQ(small, "std::ru");
}

}  // namespace
