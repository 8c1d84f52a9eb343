// The settings file model, the application identity model and the icon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kits/host/HSTAppIconUtility.h"
#include "kits/host/HSTApplicationIdentiferModel.h"
#include "kits/host/HSTDataEncoding.h"
#include "kits/host/HSTIcon.h"
#include "kits/host/HSTKitHostServices.h"
#include "kits/host/HSTSettings.h"
#include "platform/os/Bundle.h"
#include "platform/os/PropertyList.h"
#include "platform/runtime/ConsoleLog.h"
#include "tests/support/PngHeader.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::string tempPath(const std::string& name) {
    static const testsupport::ScratchDirectory dir;  // this run's own, gone at exit
    return dir.sub(name);
}

// The temporary stream truncates the file, writes the text unchanged in binary mode and closes at
// the end of the statement, so the file is complete before the next line reads it.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// These fixed values are what the settings URL test expects: build_version=42, display_version
// with its space escaped as %20, and source=4 last.
HSTApplicationValues values() {
    HSTApplicationValues v;
    v.bundleIdentifier = "com.mireth.orvane";
    v.buildVersion = "42";
    v.displayVersion = "1.2 beta";
    v.installSource = 4;
    return v;
}

TEST(HSTSettingsTest, OnboardingQuestions) {
    struct Case {
        std::string json;
        bool isNew;
        bool update;
    };
    // Status must be exactly "new": "New" and null do not count. update_required counts as set for
    // true, 1, "true" and " -007yes", and as unset for false, 0, "no", "0" and null. A null or
    // missing app member answers false to both questions.
    const std::vector<Case> cases = {
        {"{}", false, false},
        {R"({"app":{"status":"new"}})", true, false},
        {R"({"app":{"status":"New"}})", false, false},
        {R"({"app":null})", false, false},
        {R"({"app":{"status":null}})", false, false},
        {R"({"app":{"status":"activated","update_required":true}})", false, true},
        {R"({"app":{"update_required":1}})", false, true},
        {R"({"app":{"update_required":"true"}})", false, true},
        {R"({"app":{"update_required":" -007yes"}})", false, true},
        {R"({"app":{"update_required":false}})", false, false},
        {R"({"app":{"update_required":0}})", false, false},
        {R"({"app":{"update_required":"no"}})", false, false},
        {R"({"app":{"update_required":"0"}})", false, false},
        {R"({"app":{"update_required":null}})", false, false},
        {R"({"app":{"status":"new","update_required":true}})", true, true},
    };
    std::string path = tempPath("settings-questions.json");
    for (const auto& c : cases) {
        write(path, c.json);
        // A new settings object is made for each case. A single one would keep serving the
        // dictionary it read first until cleared, as the next test shows.
        HSTSettings settings(path, values);
        ASSERT_TRUE(settings.settingsDictionary()) << c.json;
        EXPECT_EQ(settings.appNeedsOnboarding(), c.isNew) << c.json;
        EXPECT_EQ(settings.appUpdateRequired(), c.update) << c.json;
    }
}

TEST(HSTSettingsTest, UnreadableFilesAreDeletedAndClearReparses) {
    std::vector<std::string> lines;
    std::mutex m;
    platform::setConsoleSink([&](const std::string& l) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(l);
    });
    std::string path = tempPath("settings-bad.json");
    // These are a truncated object, a top-level array and a top-level string. Each one gives no
    // dictionary, and the file is removed.
    for (std::string bad : {"{\"app\": ", "[1,2]", "\"text\""}) {
        write(path, bad);
        HSTSettings settings(path, values);
        EXPECT_FALSE(settings.settingsDictionary()) << bad;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "deleted: " << bad;
    }
    platform::setConsoleSink(nullptr);
    // Exactly one console line is expected for each rejected file.
    ASSERT_EQ(lines.size(), 3u);
    // The line names the parser's error: where the text broke off and what was expected.
    EXPECT_EQ(lines[0].rfind("[KitHost] Could not load settings with error: parse error at line 1, "
                             "column 9: ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("unexpected end of input"), std::string::npos) << lines[0];
    std::string error;
    // The exponent puts this number far beyond the range of a double, so parsing fails, and the
    // error is written through the out-parameter.
    EXPECT_FALSE(HSTSettings::parseSettings(R"({"n":9099999975e880})", &error));
    EXPECT_NE(error.find("number overflow"), std::string::npos) << error;

    // The loop deleted the file, so this object starts with nothing to read.
    HSTSettings settings(path, values);
    EXPECT_FALSE(settings.settingsDictionary()) << "no file: nothing, nothing printed";
    write(path, R"({"a":1})");
    auto first = settings.settingsDictionary();
    ASSERT_TRUE(first);
    write(path, R"({"a":2})");
    // The first successful read is cached, so rewriting the file changes nothing until
    // clearSettingsDictionary drops the cache.
    EXPECT_EQ((*settings.settingsDictionary())["a"], 1) << "held until cleared";
    settings.clearSettingsDictionary();
    EXPECT_EQ((*settings.settingsDictionary())["a"], 2);
    // The handle taken before the clear still holds the old value, 1, after the object has
    // reparsed to 2.
    EXPECT_EQ((*first)["a"], 1) << "a reader keeps the dictionary it got";
}

// A settings file far past any real answer is refused before it is read, and kept: the next
// successful download replaces it. (Sparse, so the test writes nothing of its size.)
TEST(HSTSettingsTest, OversizedFilesAreRefusedUnreadAndKept) {
    testsupport::ConsoleCapture console;
    const std::string path = tempPath("settings-huge.json");
    write(path, R"({"app":{"status":"new"}})");
    // resize_file pads the file to 209,715,200 bytes, most of which are unwritten. The valid JSON
    // at its start is never reached.
    std::filesystem::resize_file(path, 200 * 1024 * 1024);
    HSTSettings settings(path, values);
    EXPECT_FALSE(settings.settingsDictionary());
    EXPECT_TRUE(
        console.contains("[KitHost] Could not load settings with error: the file is larger"))
        << testing::PrintToString(console.lines());
    EXPECT_EQ(std::filesystem::file_size(path), 200u * 1024 * 1024) << "kept";

    std::string atTheLimit = R"({"app":{"status":"new"}})";
    // Trailing spaces keep the JSON valid and make the file exactly kMaxSettingsFileSize bytes
    // long, which shows the limit is inclusive.
    atTheLimit.resize(HSTSettings::kMaxSettingsFileSize, ' ');
    write(path, atTheLimit);
    // The same object reads again because the refused read left nothing cached.
    EXPECT_TRUE(settings.settingsDictionary());
    EXPECT_TRUE(settings.appNeedsOnboarding());
}

TEST(HSTSettingsTest, HostileNestingIsRefusedBeforeItIsCopied) {
    // Copying a JSON value recurses once per level: a deeply nested answer from the server
    // must be refused when read, not crash the first look at its "app" member.
    auto nested = [](int depth) {
        // nested(2), for example, gives {"app":[[]]}.
        return R"({"app":)" + std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']') + "}";
    };
    std::string error;
    // Fifty levels are accepted.
    EXPECT_TRUE(HSTSettings::parseSettings(nested(50), &error)) << error;
    // The escaped quote inside the string must not end it early, or the brackets that follow would
    // be counted.
    EXPECT_TRUE(HSTSettings::parseSettings(R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[\"[["})", &error))
        << "brackets inside strings do not count";
    EXPECT_FALSE(HSTSettings::parseSettings(nested(100000), &error));
    EXPECT_NE(error.find("nested"), std::string::npos) << error;

    // The sink discards the error line that the deep file is expected to print.
    platform::setConsoleSink([](const std::string&) {});
    const std::string path = tempPath("settings-deep.json");
    write(path, nested(100000));
    HSTSettings settings(path, values);
    // A file refused for depth answers false to both questions instead of failing.
    EXPECT_FALSE(settings.appNeedsOnboarding());
    EXPECT_FALSE(settings.appUpdateRequired());
    platform::setConsoleSink(nullptr);
}

TEST(HSTSettingsTest, SettingsURL) {
    HSTSettings settings(tempPath("unused.json"), values);
    std::string hash(40, 'a');
    // instance and icon_hash appear only when given, and source always comes last.
    EXPECT_EQ(settings.settingsURLForEndpoint("https://s.example", hash, std::string(40, 'b')),
              "https://s.example/spi/v2/platforms/mac/apps/com.mireth.orvane/settings?"
              "build_version=42&display_version=1.2%20beta&instance=" +
                  hash + "&icon_hash=" + std::string(40, 'b') + "&source=4");
    EXPECT_EQ(settings.settingsURLForEndpoint("https://s.example", std::nullopt, std::nullopt),
              "https://s.example/spi/v2/platforms/mac/apps/com.mireth.orvane/settings?"
              "build_version=42&display_version=1.2%20beta&source=4");
    // An endpoint that is not a URL yields no URL at all.
    EXPECT_FALSE(settings.settingsURLForEndpoint("not a url", hash, std::nullopt));
}

TEST(HSTApplicationIdentityTest, InstanceIdentifierAndVersions) {
    HSTExecutableInfo fat;
    // The expected digest hashes the i386 UUID and then the x86_64 one, although x86_64 is written
    // first here.
    fat.architectureUUIDMap = {{"x86_64", std::string(32, 'b')}, {"i386", std::string(32, 'a')}};
    fat.minimumSDK = {10, 13, 2};
    auto model = HSTApplicationIdentiferModel::create("INSTALL", fat, nullptr, "com.x");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->instanceIdentifier(),
              HSTSHA1HexOfData(std::string(32, 'a') + std::string(32, 'b')));
    EXPECT_EQ(model->minimumSDKString(), "10.13.2");
    // No built SDK was set, so its string is "0.0.0".
    EXPECT_EQ(model->builtSDKString(), "0.0.0");
    EXPECT_EQ(model->installID(), "INSTALL");

    // No UUID: no identifier at all, never the SHA-1 of empty text.
    auto bare = HSTApplicationIdentiferModel::create("I", HSTExecutableInfo{}, nullptr, "com.x");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->instanceIdentifier());
    // With no executable info at all, no model is made.
    EXPECT_FALSE(HSTApplicationIdentiferModel::create("I", std::nullopt, nullptr, "com.x"));
}

TEST(HSTApplicationIdentityTest, TheRunningBuildIsKnownByItsBuildId) {
    // This reads the running test binary itself. Exactly one architecture is expected, with a
    // 32-character UUID.
    auto info = HSTApplicationIdentiferModel::computeExecutableInfo();
    ASSERT_TRUE(info);
    ASSERT_EQ(info->architectureUUIDMap.size(), 1u);
    const auto& [architecture, uuid] = *info->architectureUUIDMap.begin();
    EXPECT_FALSE(architecture.empty());
    EXPECT_EQ(uuid.size(), 32u);
    auto model = HSTMakeApplicationIdentifierModel("INSTALL");
    ASSERT_TRUE(model);
    // With one architecture, the identifier is the SHA-1 hex of that UUID alone.
    EXPECT_EQ(model->instanceIdentifier(), HSTSHA1HexOfData(uuid));
    EXPECT_NE(model->instanceIdentifier(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HSTApplicationIdentityTest, TheIconComesFromTheBundle) {
    std::string bundle = tempPath("icon-bundle");
    mkdir(bundle.c_str(), 0700);
    mkdir((bundle + "/Resources").c_str(), 0700);
    // The main bundle is set again after every plist rewrite, so each case's utility reads that
    // case's icon entry.
    auto writeInfo = [&](const std::string& iconFile) {
        platform::PlistValue::Dictionary info = {{"CFBundleIdentifier", "com.x"}};
        if (!iconFile.empty()) info["CFBundleIconFile"] = iconFile;
        write(bundle + "/Info.plist", platform::xmlPropertyList(info));
        platform::Bundle::setMainBundlePath(bundle);
    };
    // One icon is a valid 64-by-32 PNG header; the other is text that no PNG parser accepts.
    write(bundle + "/Resources/AppIcon.png", testsupport::pngHeader(64, 32));
    write(bundle + "/Resources/Broken.png", "not a png");
    struct Case {
        std::string iconFile;
        bool found;
    };
    // A name with or without the .png extension finds the file. Bad data, a missing file and an
    // absent CFBundleIconFile key each give a null icon.
    for (const Case& c : std::vector<Case>{{"AppIcon", true},
                                           {"AppIcon.png", true},
                                           {"Broken", false},
                                           {"Missing", false},
                                           {"", false}}) {
        writeInfo(c.iconFile);
        HSTAppIconUtility utility;
        auto icon = utility.applicationIcon();
        EXPECT_EQ(icon != nullptr, c.found) << c.iconFile;
        if (icon) {
            // The width comes from the PNG header, not from the file name.
            EXPECT_DOUBLE_EQ(icon->size().width, 64);
        }
    }
}

TEST(HSTApplicationIdentityTest, Icons) {
    auto icon = HSTIcon::fromPNGData(testsupport::pngHeader(512, 256));
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->prerendered());
    // The hash covers the raw PNG bytes exactly as given: 40 hex characters.
    EXPECT_EQ(icon->dataHash(), HSTSHA1HexOfData(testsupport::pngHeader(512, 256)));
    EXPECT_EQ(icon->dataHash().size(), 40u);
    EXPECT_DOUBLE_EQ(icon->size().width, 512);
    EXPECT_DOUBLE_EQ(icon->size().height, 256);
    EXPECT_FALSE(HSTIcon::fromPNGData("GIF89a not a png at all"));
    // A header declaring zero width is refused like non-PNG data.
    EXPECT_FALSE(HSTIcon::fromPNGData(testsupport::pngHeader(0, 10)));

    // 1024 by 1024 is 1,048,576 pixels and is allowed; 1024 by 1025 is 1,049,600 pixels and is
    // not.
    EXPECT_TRUE(HSTIcon("d", {1024, 1024}).isWithinMaxSurfaceArea());
    EXPECT_FALSE(HSTIcon("d", {1024, 1025}).isWithinMaxSurfaceArea());
    // The result is true even though only the width is larger here (10 against 9, with height 10
    // against 11), and false for equal sizes.
    EXPECT_TRUE(HSTIcon("d", {10, 10}).largerThanSize({9, 11}));
    EXPECT_FALSE(HSTIcon("d", {10, 10}).largerThanSize({10, 10}));
    EXPECT_EQ(HSTSHA1HexOfData(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
