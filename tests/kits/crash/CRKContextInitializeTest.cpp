// Start-up of the crash context, in a forked child each time: the context is made once per
// process and write-protected afterwards, which a test process cannot undo.
#include <gtest/gtest.h>

#include <string>

#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "platform/os/Files.h"
#include "tests/kits/crash/capture/ChildProcess.h"
#include "tests/support/AllocationTripwire.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using nlohmann::json;

// Valid start-up data for one child. reportPath points into the caller's string, so that string
// must outlive the returned data, and fields not set here keep their zero values.
CRKContextInitData startUpData(const std::string& reportPath) {
    CRKContextInitData data{};
    data.apiKey = "0123456789abcdef0123456789abcdef01234567";
    data.reportPath = reportPath.c_str();
    data.reportIdentifier = "5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59";
    data.installIdentifier = "A1B2C3D4-0000-1111-2222-333344445555";
    data.maxCustomExceptions = 16;
    data.logBufferSize = 65536;
    data.maxCustomKeys = 16;
    return data;
}

// Exit codes of the child, one per check, so a failure says which.
enum Check {
    kOk = 0,
    // Codes start at 10 and count up, so each failed check exits with its own number (kRefused is
    // 13) and none clashes with kOk.
    kClaimedBeforeStartUp = 10,
    kAcceptedNullData,
    kAcceptedNullPath,
    kRefused,
    kNotInitialized,
    kFirstCrashNotClaimed,
    kSecondCrashClaimed,
    kInitializedTwice,
    kAllocatedAtCrashTime,
};

TEST(CRKContextInitializeTest, WritesTheMetadataRecordAndClaimsACrashOnce) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("active/run");
    // A stale log and metadata record from an earlier run, so the test can show that start-up
    // replaces both.
    scratch.write("active/run/sdk.log", "an earlier run's log\n");
    scratch.write("active/run/metadata.crkrecord", "{\"identity\":{\"session_id\":\"old\"}}\n");

    // The whole sequence runs in a forked child, because the context can be made only once per
    // process; the lambda's return value becomes the child's exit code.
    const crashtest::ChildEnd end = crashtest::runInChild([&report] {
        // Before start-up no crash may be claimed, so this must answer false.
        if (CRKContextHasCrashed()) return kClaimedBeforeStartUp;
        // Null data and a null report path must both be refused before a valid start-up succeeds.
        if (CRKContextInitialize(nullptr)) return kAcceptedNullData;
        CRKContextInitData data = startUpData(report);
        data.reportPath = nullptr;
        if (CRKContextInitialize(&data)) return kAcceptedNullPath;
        data = startUpData(report);
        if (!CRKContextInitialize(&data)) return kRefused;
        if (!CRKContextIsInitialized()) return kNotInitialized;
        // CRKContextHasCrashed acts as a one-time claim: the first call after start-up returns
        // false and takes the claim, and the second returns true.
        bool first = true;
        bool second = false;
        std::size_t allocations = 0;
        {
            // Claiming and logging make up the crash-time path, so the tripwire must count no
            // allocation or release inside this block.
            testsupport::NoAllocationSection section;
            first = CRKContextHasCrashed();
            second = CRKContextHasCrashed();
            CRK_LOG_ERROR("Recorded crash of thread %d\n", 1);
            allocations = section.allocations() + section.releases();
        }
        if (first) return kFirstCrashNotClaimed;
        if (!second) return kSecondCrashClaimed;
        // A second start-up is refused even with the same valid data.
        if (CRKContextInitialize(&data)) return kInitializedTwice;
        if (allocations != 0) return kAllocatedAtCrashTime;
        return kOk;
    });
    // The child must exit normally; if it was stopped by a signal or timed out, the failure
    // message gives the signal number.
    ASSERT_TRUE(end.exited) << "signal " << end.signal << (end.timedOut ? " (timed out)" : "");
    ASSERT_EQ(end.exitCode, kOk);

    const auto sections = CRKFileReadSections(report + "/metadata.crkrecord", false);
    ASSERT_TRUE(sections);
    // identity, host, application and the main executable's image.
    ASSERT_EQ(sections->size(), 4u);
    EXPECT_TRUE((*sections)[3].contains("executable"));
    const json& identity = (*sections)[0].at("identity");
    EXPECT_EQ(identity.at("generator"), "CrashKit Mac SDK/3.8.3");
    EXPECT_EQ(identity.at("build_version"), "120");
    EXPECT_EQ(identity.at("display_version"), "3.8.3");
    EXPECT_EQ(identity.at("api_key"), "0123456789abcdef0123456789abcdef01234567");
    // Only the type is fixed here, because the time itself varies from run to run.
    EXPECT_TRUE(identity.at("started_at").is_number_unsigned());
    EXPECT_EQ(identity.at("session_id"), "5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59");
    EXPECT_EQ(identity.at("install_id"), "A1B2C3D4-0000-1111-2222-333344445555");
    // startUpData sets no beta token, so the record holds null.
    EXPECT_TRUE(identity.at("beta_token").is_null());
    EXPECT_EQ(identity.at("absolute_log_timestamps"), true);

    const json& host = (*sections)[1].at("host");
    // Host facts differ from machine to machine, so the test only checks that each is present as a
    // string.
    for (const char* key :
         {"model", "machine", "cpu", "os_build_version", "os_display_version", "locale"}) {
        EXPECT_TRUE(host.at(key).is_string()) << key;
    }
    EXPECT_EQ(host.at("platform"), "mac");

    const json& application = (*sections)[2].at("application");
    EXPECT_TRUE(application.at("custom_bundle_id").is_null());
    EXPECT_TRUE(application.at("extension_id").is_null());
    EXPECT_TRUE(application.contains("bundle_id"));
    EXPECT_TRUE(application.contains("build_version"));
    EXPECT_TRUE(application.contains("display_version"));

    // The executable's image facts; the binary-image tests compare them with readelf.
    const json& executable = (*sections)[3].at("executable");
    EXPECT_EQ(executable.at("uuid").get<std::string>().size(), 32u);
    EXPECT_GT(executable.at("size").get<std::uint64_t>(), 0u);

    // A missing log reads as empty text, so the checks below fail instead of throwing.
    const std::string log = platform::readFile(report + "/sdk.log").value_or("");
    // The earlier run's line is gone, so start-up began a new log instead of appending to the old
    // one.
    EXPECT_EQ(log.find("an earlier run's log"), std::string::npos) << log;
    // The exception server is on by default.
    EXPECT_NE(log.find("Crash handlers installed: signals, exception server, terminate\n"),
              std::string::npos)
        << log;
    // The error macro writes a line that carries an ERROR prefix and a bracketed field, followed
    // by the formatted message.
    EXPECT_NE(log.find("] Recorded crash of thread 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR ["), std::string::npos) << log;
}

}  // namespace
