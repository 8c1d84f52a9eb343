/*
 * Checks the crash kit's helpers that face the application. It reads an extension point identifier
 * from an optional Info.plist dictionary, writing one console error for each malformed shape. It
 * reads the crash-on-exceptions flag from registered defaults. It opens URLs only through a host
 * application installed with CrashKit::setHostApplication, and the static lifecycle hooks post
 * activity notifications on the default centre. The host application is process-wide state, so the
 * URL test installs a stack object and clears it before returning.
 */
#include <gtest/gtest.h>

#include "kits/crash/CRKApplication.h"
#include "kits/crash/CrashKit.h"
#include "kits/host/CRKSystemUserDefaults.h"
#include "kits/host/KitHost.h"
#include "platform/runtime/NotificationCenter.h"
#include "tests/support/ConsoleCapture.h"

namespace {

using platform::PlistValue;

// Each row pairs an optional Info.plist with the identifier expected back and the console fragment
// expected, going from no plist through each malformed level to a well-formed entry.
TEST(CRKApplicationTest, ExtensionPointIsReadOnlyFromAWellFormedEntry) {
    struct Case {
        const char* what;
        std::optional<PlistValue> info;
        std::optional<std::string> point;
        const char* logged;  // fragment of the line written, or null for none
    };
    using D = PlistValue::Dictionary;
    const std::vector<Case> cases = {
        {"no Info.plist", std::nullopt, std::nullopt, nullptr},
        {"ordinary application", PlistValue(D{{"CFBundleName", "Orvane"}}), std::nullopt, nullptr},
        {"NSExtension a string", PlistValue(D{{"NSExtension", "x"}}), std::nullopt,
         "Error: NSExtension Info.plist entry is mal-formed"},
        {"no point identifier", PlistValue(D{{"NSExtension", PlistValue(D{})}}), std::nullopt,
         "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed"},
        {"point identifier not a string",
         PlistValue(D{{"NSExtension", PlistValue(D{{"NSExtensionPointIdentifier", 3}})}}),
         std::nullopt, "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed"},
        {"extension",
         PlistValue(
             D{{"NSExtension", PlistValue(D{{"NSExtensionPointIdentifier", "com.x.share"}})}}),
         std::string("com.x.share"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh capture, so its output is judged alone; a string NSExtension fails
        // at the outer entry, while an empty or non-string identifier fails at the inner one.
        testsupport::ConsoleCapture console;
        EXPECT_EQ(CRKApplicationExtensionPointIdentifier(c.info), c.point);
        if (c.logged) {
            EXPECT_TRUE(console.contains(c.logged));
        } else {
            // Rows that return nothing without fault, such as an ordinary application, must write
            // nothing at all.
            EXPECT_TRUE(console.lines().empty());
        }
    }
}

TEST(CRKApplicationTest, CrashOnExceptionsFollowsTheApplicationsRegistration) {
    auto defaults = CRKRegisteredSystemUserDefaults::shared();
    // The earlier registration says false and the later one through KitHost says true, and the
    // flag follows the later one.
    defaults->registerDefaults({{"NSApplicationCrashOnExceptions", PlistValue(false)}});
    EXPECT_FALSE(CRKApplicationCrashOnExceptions());
    // The application's launch registration, through the one header it may use.
    KitHost::registerApplicationDefaults({{"NSApplicationCrashOnExceptions", PlistValue(true)}});
    EXPECT_TRUE(CRKApplicationCrashOnExceptions());
}

// A host application that runs main-thread work inline, answers every prompt with -1 and records
// each URL it is asked to open, reporting success.
struct RecordingApplication final : CrashKitHostApplication {
    std::vector<std::string> opened;
    void runOnMainThread(std::function<void()> work) override { work(); }
    void presentPrompt(const std::string&, const std::string&, const std::vector<std::string>&,
                       std::function<void(int)> completion) override {
        completion(-1);
    }
    void openURL(const std::string& url, std::function<void(bool)> completion) override {
        opened.push_back(url);
        completion(true);
    }
};

TEST(CRKApplicationTest, URLsOpenThroughTheApplicationsHooksOnly) {
    std::optional<bool> answer;
    {
        testsupport::ConsoleCapture console;
        // No host application is installed at this point, so the completion gets false and a
        // console line names the URL.
        CRKApplicationOpenURL("https://example.test/a", nullptr, [&](bool ok) { answer = ok; });
        EXPECT_EQ(answer, false);
        EXPECT_TRUE(console.contains("[CrashKit] No application to open https://example.test/a"));
    }
    RecordingApplication app;
    CrashKit::setHostApplication(&app);
    EXPECT_EQ(CRKApplicationSharedInstance(), &app);
    CRKApplicationOpenURL("https://example.test/b", nullptr, [&](bool ok) { answer = ok; });
    EXPECT_EQ(answer, true);
    EXPECT_EQ(app.opened, std::vector<std::string>{"https://example.test/b"});

    // The kits' main queue now drains through the application's main thread.
    bool ran = false;
    // Because runOnMainThread runs the work at once, the async block has already run by the time
    // async returns.
    platform::DispatchQueue::main()->async([&] { ran = true; });
    EXPECT_TRUE(ran);
    // Cleared before app goes out of scope, so nothing later can reach the destroyed object.
    CrashKit::setHostApplication(nullptr);
    EXPECT_EQ(CRKApplicationSharedInstance(), nullptr);
}

TEST(CRKApplicationTest, LifecycleHooksPostTheActivityNotifications) {
    const std::vector<std::pair<void (*)(), std::string>> hooks = {
        {&CrashKitHostApplication::postWillBecomeActive, "NSApplicationWillBecomeActiveNotification"},
        {&CrashKitHostApplication::postDidBecomeActive, "NSApplicationDidBecomeActiveNotification"},
        {&CrashKitHostApplication::postWillResignActive, "NSApplicationWillResignActiveNotification"},
        {&CrashKitHostApplication::postDidResignActive, "NSApplicationDidResignActiveNotification"},
        {&CrashKitHostApplication::postWillTerminate, "NSApplicationWillTerminateNotification"},
    };
    std::vector<std::string> seen;
    auto& center = platform::NotificationCenter::defaultCenter();
    // An empty name and a null sender are expected to receive every notification, so any other
    // post on the default centre during the loop would break the equality below.
    auto all = center.observe("", nullptr, [&](const platform::Notification& notification) {
        seen.push_back(notification.name);
    });
    std::vector<std::string> expected;
    for (const auto& [post, name] : hooks) {
        post();
        expected.push_back(name);
    }
    // Order matters: each hook must post its one notification synchronously, before the next hook
    // runs.
    EXPECT_EQ(seen, expected);
}

}  // namespace
