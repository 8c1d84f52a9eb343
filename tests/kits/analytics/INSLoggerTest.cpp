/*
 * Checks the shared logger's console output and the application information the kits read from an
 * optional property list. ConsoleCapture routes console lines into a vector for its lifetime. The
 * fixture turns debug mode off after each test so the shared logger's state does not carry over.
 * The application tests cover extension detection, the error lines logged for malformed extension
 * entries, the identifier and version fields, and which shared application object is handed to the
 * kits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kits/analytics/INSActivity.h"
#include "kits/analytics/INSApplication.h"
#include "kits/analytics/INSLogger.h"
#include "platform/runtime/ConsoleLog.h"

namespace {

// The sink captures this, and the destructor installs an empty sink. Lines logged after the
// capture object is gone do not reach its vector.
class ConsoleCapture {
public:
    ConsoleCapture() {
        platform::setConsoleSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~ConsoleCapture() { platform::setConsoleSink({}); }
    std::vector<std::string> lines;
};

class INSLoggerTest : public ::testing::Test {
protected:
    // The logger is shared across tests, so debug mode left on would make later tests print.
    void TearDown() override { INSLogger::sharedLogger().setDebugMode(false); }
};

TEST_F(INSLoggerTest, PrintsOnlyInDebugModeWithThePrefixes) {
    ConsoleCapture console;
    INSLogger& logger = INSLogger::sharedLogger();
    // Not yet in debug mode, so nothing reaches the console.
    logger.log("dropped %d", 1);
    EXPECT_TRUE(console.lines.empty());

    logger.setDebugMode(true);
    logger.log("Logging events to %s", "/tmp/events");
    logger.logWithLabel("INSUploader", "A task currently exists for '%s', skipping", "b-1");
    ASSERT_EQ(console.lines.size(), 2u);
    // Plain lines carry "[Insights]"; labelled lines carry "[Insights:<label>]".
    EXPECT_EQ(console.lines[0], "[Insights] Logging events to /tmp/events");
    EXPECT_EQ(console.lines[1], "[Insights:INSUploader] A task currently exists for 'b-1', skipping");
}

// Wraps a dictionary as a property-list value. It is used for both the top level and the nested
// NSExtension entry.
platform::PlistValue info(platform::PlistValue::Dictionary entries) {
    return platform::PlistValue(std::move(entries));
}

TEST(INSApplicationTest, ExtensionEntryDecidesAndMalformedEntriesAreLoggedNotTrusted) {
    ConsoleCapture console;
    using D = platform::PlistValue::Dictionary;
    // Logged both when the point identifier is missing and when it is not a string.
    const std::string noPoint =
        "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n";
    struct Case {
        const char* name;
        std::optional<platform::PlistValue> plist;
        bool extension;
        std::vector<std::string> logLines;  // for one isExtension()
    };
    // A non-dictionary NSExtension value is logged with its value appended. A missing NSExtension
    // or Info.plist logs nothing.
    const Case cases[] = {
        {"no Info.plist", std::nullopt, false, {}},
        {"no NSExtension", info(D{{"CFBundleIdentifier", "io.orvane.app"}}), false, {}},
        {"NSExtension is a string",
         info(D{{"NSExtension", "widget"}}),
         false,
         {"Error: NSExtension Info.plist entry is mal-formed widget\n"}},
        {"NSExtension is a number",
         info(D{{"NSExtension", 7}}),
         false,
         {"Error: NSExtension Info.plist entry is mal-formed 7\n"}},
        {"no point identifier", info(D{{"NSExtension", info(D{})}}), false, {noPoint}},
        {"point identifier not a string",
         info(D{{"NSExtension", info(D{{"NSExtensionPointIdentifier", true}})}}),
         false,
         {noPoint}},
        {"an extension",
         info(D{{"NSExtension", info(D{{"NSExtensionPointIdentifier", "com.example.widget"}})}}),
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so each case sees only the lines its own isExtension() call produced.
        console.lines.clear();
        INSApplication application(c.plist);
        EXPECT_EQ(application.isExtension(), c.extension);
        EXPECT_EQ(console.lines, c.logLines);
    }
}

// The application object handed to the kits is the host application's, unless the host is an
// extension; the activities reach it through the main bundle's host application.
TEST(INSApplicationTest, AppSharedInstanceIsTheHandedOverObjectExceptForAnExtension) {
    using D = platform::PlistValue::Dictionary;
    // A local subclass gives an object whose address can be compared.
    struct Application final : HSTApplicationObject {};
    Application object;
    // Saved so the shared object can be restored at the end for other tests.
    HSTApplicationObject* const previous = HSTApplicationObject::shared();
    const INSApplication plain(info(D{{"CFBundleIdentifier", "io.orvane.app"}}));
    const INSApplication extension(
        info(D{{"NSExtension", info(D{{"NSExtensionPointIdentifier", "com.example.widget"}})}}));

    HSTApplicationObject::setShared(nullptr);
    EXPECT_EQ(plain.appSharedInstance(), nullptr);
    // With nothing set, both the application and the activity path answer null.
    EXPECT_EQ(INSActivity::sharedAppInstance(), nullptr);
    HSTApplicationObject::setShared(&object);
    EXPECT_EQ(plain.appSharedInstance(), &object);
    // An extension never hands over the shared object, even when one is set.
    EXPECT_EQ(extension.appSharedInstance(), nullptr);
    // The activities still reach the set object.
    EXPECT_EQ(INSActivity::sharedAppInstance(), &object);
    HSTApplicationObject::setShared(previous);
}

TEST(INSApplicationTest, ReadsIdentifierAndVersionsAsStored) {
    using D = platform::PlistValue::Dictionary;
    INSApplication application(info(D{{"CFBundleIdentifier", "io.orvane.app"},
                                      {"CFBundleVersion", "25"},
                                      {"CFBundleShortVersionString", "1.3.3"}}));
    EXPECT_EQ(application.bundleIdentifier(), "io.orvane.app");
    EXPECT_EQ(application.bundleVersion(), "25");
    EXPECT_EQ(application.shortVersionString(), "1.3.3");
    // Without an Info.plist, the version is absent rather than an empty string.
    EXPECT_EQ(INSApplication(std::nullopt).bundleVersion(), std::nullopt);
}

}  // namespace
