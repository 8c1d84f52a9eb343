// The launch order of the application's delegate and its termination step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/MRUserDefaults.h"
#include "app/OrvaneAppDelegate.h"
#include "core/MRNotificationNames.h"
#include "kits/host/CRKSystemUserDefaults.h"

namespace {

// Checks that launch posts kOVStartLogin before registering the crash-on-exceptions default, then
// starts the kits with that default set, and that termination stops them once. Each callback
// appends a label saying whether the default was visible, so the expected list encodes the order.
TEST(AppDelegateTest, LaunchPostsTheStartThenRegistersTheDefaultThenStartsTheKits) {
    platform::NotificationCenter center;
    MRUserDefaults defaults;
    std::vector<std::string> steps;
    // Tests the object's validity rather than its bool, so "start" means no value was registered
    // yet.
    center.addObserver(kOVStartLogin, nullptr, [&](const platform::Notification& n) {
        EXPECT_EQ(n.object, nullptr);
        EXPECT_TRUE(n.userInfo.empty());
        steps.push_back(defaults.objectForKey("NSApplicationCrashOnExceptions").isValid()
                            ? "start after default"
                            : "start");
    });
    int stops = 0;
    OrvaneAppDelegate delegate({center, defaults,
                                [&] {
                                    steps.push_back(
                                        defaults.boolForKey("NSApplicationCrashOnExceptions")
                                            ? "kits after default"
                                            : "kits");
                                },
                                [&] { ++stops; }});
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(steps, (std::vector<std::string>{"start", "kits after default"}));
    // The registration is where the kits read the application's settings, so the crash kit's
    // exception handling sees it.
    const auto seenByKits =
        CRKRegisteredSystemUserDefaults::shared()->objectForKey("NSApplicationCrashOnExceptions");
    // The kits read the shared system defaults, not the app's own, so the value must appear there
    // too.
    ASSERT_TRUE(seenByKits.has_value());
    EXPECT_TRUE(seenByKits->boolValue());
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
    // Neither launch nor the window query may stop the kits; only applicationWillTerminate does.
    EXPECT_EQ(stops, 0);
    delegate.applicationWillTerminate();
    EXPECT_EQ(stops, 1);
}

}  // namespace
