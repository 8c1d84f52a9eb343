// The kits' start-up call on a slow disk, in a real process: every fsync() of the process held
// for 1.5 s (orvane_test_slow_fsync preloaded into the driver alone). The call, which the
// application makes on its window's thread, never waits for a sync: the kits' defaults file is
// written behind the values in memory, and the crash kit's launch marker is left to the system's
// cache. The defaults file holds the installation identifier once the process has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "platform/os/PropertyList.h"
#include "tests/support/DriverRun.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::PlistValue;

using testsupport::DriverRun;

DriverRun runDriver(const std::string& environment) {
    return testsupport::runDriverCommand("env " + environment + " '" +
                                         std::string(ORVANE_KIT_START_DRIVER) + "' 2>&1");
}

TEST(KitStartSlowDiskTest, TheStartUpCallNeverWaitsForTheDisksSync) {
    using namespace std::chrono_literals;
    // Longer in a sanitizer build, whose start-up call itself takes about a third of the usual
    // delay: what is told apart is a start that waits for the sync from one that does not.
    constexpr auto kSyncDelay = 1500ms * testsupport::kSanitizerSlowdown;
    testsupport::ScratchDirectory dir;
    dir.write(
        "bundle/Info.plist",
        platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{
            {"CFBundleIdentifier", "com.example.orvane"},
            {"CFBundleShortVersionString", "1.0"},
            {"CFBundleVersion", "1"},
            {"KitHost", PlistValue(PlistValue::Dictionary{
                            {"APIKey", "0123456789abcdef0123456789abcdef01234567"},
                            {"Kits", PlistValue(PlistValue::Array{PlistValue(
                                         PlistValue::Dictionary{{"KitName", "CrashKit"}})})}})}})));
    const std::string environment =
        "ORVANE_BUNDLE_PATH='" + dir.sub("bundle") + "' HOME='" + dir.sub("home") +
        "' XDG_DATA_HOME='" + dir.sub("data") + "' XDG_CACHE_HOME='" + dir.sub("cache") +
        "' XDG_CONFIG_HOME='" + dir.sub("config") + "' LD_PRELOAD='" +
        std::string(ORVANE_SLOW_FSYNC_LIBRARY) +
        "' ORVANE_TEST_FSYNC_DELAY_MS=" + std::to_string(kSyncDelay.count());
    for (const bool firstInstall : {true, false}) {
        SCOPED_TRACE(firstInstall ? "the first start" : "a later start");
        const auto began = std::chrono::steady_clock::now();
        const DriverRun run = runDriver(environment);
        const auto lasted = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_EQ(run.values.count("exception"), 0u) << run.output;
        EXPECT_EQ(run.values.at("started"), "1") << run.output;
        const long held = std::stol(run.values.at("with-ms"));
        std::cout << (firstInstall ? "first start" : "later start") << ", every fsync held "
                  << kSyncDelay.count() << " ms: the start-up call held its caller " << held
                  << " ms; the process ended after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()
                  << " ms\n";
        EXPECT_LT(held, kSyncDelay.count() / 3) << "the start waited for the disk\n" << run.output;

        const std::string file = dir.sub("data") +
                                 "/com.example.orvane/com.crashkit/"
                                 "CRKUserDefaults.plist";
        const auto stored = platform::readPropertyListFile(file);
        ASSERT_TRUE(stored) << file << "\n" << run.output;
        ASSERT_TRUE(stored->find("com.crashkit.iuuid"));
        EXPECT_EQ(*stored->find("com.crashkit.iuuid")->asString(), run.values.at("install"));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

}  // namespace
