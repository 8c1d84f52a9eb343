// +[KitHost with:] in real processes: honoured once per process, and the installation
// identifier kept in the defaults file across runs while the execution identifier changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/os/PropertyList.h"
#include "tests/support/DriverRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::PlistValue;

using testsupport::DriverRun;

// environment: more "NAME='value'" words for env.
DriverRun runDriver(const std::string& bundle, const std::string& data,
                    const std::string& mode = "", const std::string& environment = "") {
    // Standard error is merged into the output, so the kit host's console lines can be counted
    // next to the driver's key=value lines. Each setting is passed single-quoted through env, and
    // the driver must exit with status 0.
    const DriverRun run = testsupport::runDriverCommand(
        "env " + environment + " KIT_HOST_DRIVER_MODE='" + mode + "' ORVANE_BUNDLE_PATH='" +
        bundle + "' XDG_DATA_HOME='" + data + "' '" + ORVANE_KIT_HOST_DRIVER + "' 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
}

// Overlapping matches count too, because each search restarts one character past the last hit:
// 'aa' occurs twice in 'aaa'.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The bundle identifier holds a '/', which the data paths below show turned into '_'
// (com.example_orvane) in the directory name.
std::string bundleWith(const testsupport::ScratchDirectory& dir, PlistValue::Dictionary host) {
    dir.write("bundle/Info.plist", platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{
                                       {"CFBundleIdentifier", "com.example/orvane"},
                                       {"KitHost", PlistValue(std::move(host))}})));
    return dir.sub("bundle");
}

// This line is expected once for each call to with: after the first, whether that first call
// succeeded, threw or is still running.
const char kMultipleCalls[] =
    "[KitHost] [KitHost +with] called multiple times. Only the first call is honored, please pass "
    "all kits you wish to initialize";

TEST(KitHostProcessTest, WithIsHonouredOnceAndTheInstallationIdentifierSurvivesRuns) {
    testsupport::ScratchDirectory dir;
    const std::string bundle = bundleWith(dir, {{"APIKey", "key"}, {"Kits", PlistValue::Array{}}});
    const std::string data = dir.sub("data");

    DriverRun one = runDriver(bundle, data);
    // Only CrashKit was passed; the host adds Insights after it. The second call, from another
    // thread, starts nothing and returns the same host.
    EXPECT_EQ(one.values["starts"], "CrashKit,Insights") << one.output;
    EXPECT_EQ(one.values["later-starts"], "");
    EXPECT_EQ(one.values["same"], "1");
    EXPECT_EQ(one.values["first-install"], "1");
    // Exactly one later call was made, so the line appears exactly once.
    EXPECT_EQ(occurrences(one.output, kMultipleCalls), 1u);
    // The installation identifier is an upper-case 8-4-4-4-12 UUID. The execution identifier is 32
    // lower-case hex digits and the instance identifier 40.
    EXPECT_TRUE(std::regex_match(one.values["install"],
                                 std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    EXPECT_TRUE(std::regex_match(one.values["execution"], std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(one.values["instance"], std::regex("[0-9a-f]{40}")));

    // Defaults live under XDG_DATA_HOME, then the sanitised bundle identifier, then com.crashkit.
    // The file must be 0600 and the bundle directory 0700.
    const std::string file = data + "/com.example_orvane/com.crashkit/CRKUserDefaults.plist";
    auto stored = platform::readPropertyListFile(file);
    ASSERT_TRUE(stored) << file;
    ASSERT_TRUE(stored->find("com.crashkit.iuuid"));
    EXPECT_EQ(*stored->find("com.crashkit.iuuid")->asString(), one.values["install"]);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data + "/com.example_orvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second process on the same data directory reads the stored identifier back, so it is no
    // longer a first install. Each process still gets a new execution identifier.
    DriverRun two = runDriver(bundle, data);
    EXPECT_EQ(two.values["install"], one.values["install"]);
    EXPECT_EQ(two.values["first-install"], "0");
    EXPECT_NE(two.values["execution"], one.values["execution"]);
    EXPECT_EQ(two.values["instance"], one.values["instance"]);  // the same build
}

// Every fsync() of the process held for 1.5 s (a slow disk; orvane_test_slow_fsync preloaded): the
// start-up call, which the application makes on its window's thread, returns without waiting for
// the defaults file's sync, and the file holds the installation identifier once the process has
// ended (written behind, finished as it exits), created 0600 as ever.
TEST(KitHostProcessTest, OnASlowDiskTheStartWritesTheInstallationIdentifierBehindIt) {
    using namespace std::chrono_literals;
    constexpr auto kSyncDelay = 1500ms;
    testsupport::ScratchDirectory dir;
    const std::string bundle = bundleWith(dir, {{"APIKey", "key"}, {"Kits", PlistValue::Array{}}});
    const std::string data = dir.sub("data");
    const auto began = std::chrono::steady_clock::now();
    // The preloaded library holds every fsync for ORVANE_TEST_FSYNC_DELAY_MS, here 1500 ms.
    DriverRun run =
        runDriver(bundle, data, "",
                  "LD_PRELOAD='" + std::string(ORVANE_SLOW_FSYNC_LIBRARY) +
                      "' ORVANE_TEST_FSYNC_DELAY_MS=" + std::to_string(kSyncDelay.count()));
    const auto lasted = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(run.values["first-install"], "1") << run.output;
    // The file was written with a sync that took the delay, in this process's life.
    EXPECT_GE(lasted, kSyncDelay) << "the sync was not slowed: the test proves nothing";
    ASSERT_FALSE(run.values["with-ms"].empty()) << run.output;
    const long startedIn = std::stol(run.values["with-ms"]);
    std::cout << "every fsync held " << kSyncDelay.count() << " ms: the start-up call returned in "
              << startedIn << " ms, the process ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count() << " ms\n";
    // The start must return in under a third of the delay, 500 ms, so the sync cannot have run on
    // the caller's path.
    EXPECT_LT(startedIn, kSyncDelay.count() / 3) << "the start waited for the disk";

    const std::string file = data + "/com.example_orvane/com.crashkit/CRKUserDefaults.plist";
    auto stored = platform::readPropertyListFile(file);
    ASSERT_TRUE(stored) << file << "\n" << run.output;
    ASSERT_TRUE(stored->find("com.crashkit.iuuid"));
    EXPECT_EQ(*stored->find("com.crashkit.iuuid")->asString(), run.values["install"]);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The slow write still has to succeed, so the store-failure line must never appear.
    EXPECT_EQ(occurrences(run.output, "unable to store the installation identifier"), 0u)
        << run.output;
}

// A numeric APIKey makes the first call throw and start nothing. The later call still counts as a
// repeat and is told off. The missing Kits array is logged once alongside the exception.
TEST(KitHostProcessTest, AConfigurationErrorStartsNothingNowOrLater) {
    testsupport::ScratchDirectory dir;
    const std::string bundle = bundleWith(dir, {{"APIKey", PlistValue(12)}});
    DriverRun run = runDriver(bundle, dir.sub("data"));
    EXPECT_EQ(run.values["exception"],
              "[KitHost] Value of Info.plist[KitHost][APIKey] must contain your KitHost API Key.");
    EXPECT_EQ(run.values["starts"], "");
    EXPECT_EQ(run.values["later-starts"], "");
    EXPECT_EQ(occurrences(run.output, kMultipleCalls), 1u);
    EXPECT_EQ(occurrences(run.output,
                          "[KitHost] [KitHost] Value of Info.plist[KitHost][Kits] should be a "
                          "NSArray."),
              1u);
}

// The nested with: made from the kit's own start counts as a repeat, so together with the later
// thread's call the line appears twice. Insights, passed only in those calls, never starts.
TEST(KitHostProcessTest, AKitCallingWithFromItsOwnStartIsToldOffInsteadOfHanging) {
    testsupport::ScratchDirectory dir;
    const std::string bundle = bundleWith(dir, {{"APIKey", "key"}, {"Kits", PlistValue::Array{}}});
    DriverRun run = runDriver(bundle, dir.sub("data"), "reentrant");
    EXPECT_EQ(run.values["starts"], "Reentrant") << run.output;
    EXPECT_EQ(run.values["same"], "1");
    EXPECT_EQ(occurrences(run.output, kMultipleCalls), 2u);
}

}  // namespace
