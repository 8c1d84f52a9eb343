// Bundle and host helpers: Info.plist readings, the version-code table, hex, digests, UUIDs and
// byte ranges.
#include <gtest/gtest.h>

#include <set>

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTDataEncoding.h"
#include "kits/host/HSTHostFacts.h"
#include "kits/host/HSTInstallSource.h"
#include "platform/os/Bundle.h"
#include "platform/os/PropertyList.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using platform::PlistValue;

// Writes an Info.plist built from the given dictionary into its own scratch directory and points
// the process-wide main bundle there. Each block below therefore builds its own bundle before it
// reads values, and the directory lasts as long as the object.
class MainBundle {
public:
    explicit MainBundle(PlistValue::Dictionary info) {
        dir_.write("Info.plist", platform::xmlPropertyList(PlistValue(std::move(info))));
        platform::Bundle::setMainBundlePath(dir_.path());
    }
    const std::string& path() const { return dir_.path(); }

private:
    testsupport::ScratchDirectory dir_;
};

TEST(HSTBundleValuesTest, IdentifierVersionsAndDisplayNameFallbacks) {
    {
        MainBundle bundle(PlistValue::Dictionary{{"CFBundleIdentifier", "com.example/app/one"},
                                                 {"CFBundleVersion", "42"},
                                                 {"CFBundleShortVersionString", "1.2"},
                                                 {"CFBundleName", "Orvane"}});
        // Slashes in the identifier become underscores, so "com.example/app/one" reads as
        // "com.example_app_one". Dots are kept.
        EXPECT_EQ(HSTEscapedBundleIdentifier(), "com.example_app_one");
        EXPECT_EQ(HSTBundleVersion(), "42");
        EXPECT_EQ(HSTBundleShortVersion(), "1.2");
        // With no CFBundleDisplayName present, the display name falls back to CFBundleName.
        EXPECT_EQ(HSTBundleDisplayName(), "Orvane");
    }
    {
        MainBundle bundle(PlistValue::Dictionary{{"CFBundleIdentifier", "com.example.app"},
                                                 {"CFBundleDisplayName", "Shown"},
                                                 {"CFBundleName", "Orvane"}});
        EXPECT_EQ(HSTEscapedBundleIdentifier(), "com.example.app");
        // When CFBundleDisplayName is present, it wins over CFBundleName.
        EXPECT_EQ(HSTBundleDisplayName(), "Shown");
    }
    {
        MainBundle bundle(PlistValue::Dictionary{{"CFBundleVersion", "7"}});
        EXPECT_FALSE(HSTEscapedBundleIdentifier());
        // With no name keys at all, the display name falls back once more, to CFBundleVersion "7".
        // A missing identifier gives an empty result.
        EXPECT_EQ(HSTBundleDisplayName(), "7");
    }
    {
        MainBundle bundle(
            PlistValue::Dictionary{{"CFBundleVersion", PlistValue(3)}});  // not a string
        // A number stored under CFBundleVersion counts as absent, and the display name then has
        // nothing left to fall back to.
        EXPECT_FALSE(HSTBundleVersion());
        EXPECT_FALSE(HSTBundleDisplayName());
    }
}

TEST(HSTInstallSourceTest, InstallSourceAndDeviceIdentifierSwitches) {
    {
        MainBundle bundle(PlistValue::Dictionary{});
        // An empty Info.plist means a development install that collects device identifiers.
        EXPECT_FALSE(HSTIsSignedForDistribution());
        EXPECT_EQ(HSTAppInstallSource(), kHSTInstallSourceDevelopment);
        EXPECT_TRUE(HSTShouldCollectDeviceIdentifiers());
    }
    {
        // The string "YES" turns on the distribution flag. The nested KitHost ReportIdentifiers
        // set to false outweighs CrashKitCollectDeviceIdentifiers set to true.
        MainBundle bundle(PlistValue::Dictionary{
            {"CrashKitSignedForDistribution", "YES"},
            {"CrashKitCollectDeviceIdentifiers", true},
            {"KitHost", PlistValue::Dictionary{{"ReportIdentifiers", false}}}});
        EXPECT_TRUE(HSTIsSignedForDistribution());
        // No App Store receipt can exist on this system's version codes.
        EXPECT_EQ(HSTAppInstallSource(), kHSTInstallSourceSignedForDistribution);
        EXPECT_FALSE(HSTShouldCollectDeviceIdentifiers());
    }
    {
        MainBundle bundle(
            PlistValue::Dictionary{{"CrashKitCollectDeviceIdentifiers", PlistValue(0)}});
        EXPECT_FALSE(HSTShouldCollectDeviceIdentifiers());
    }
}

TEST(HSTHostFactsTest, VersionCodeLooksAtTheMinorVersionAlone) {
    // Only minors 6 through 12 map to a code; 5, 13 and 0 all give 0, whatever the major version
    // is.
    const std::pair<std::int64_t, std::int32_t> table[] = {
        {5, 0},       {6, 1060},    {7, 1070},    {8, 1080}, {9, 1090},
        {10, 101000}, {11, 101100}, {12, 101200}, {13, 0},   {0, 0}};
    for (auto [minor, code] : table) EXPECT_EQ(HSTOperatingSystemVersionCodeForMinor(minor), code);
    const auto v = HSTOperatingSystemVersion();
    // The display version is major, minor and patch joined by dots.
    EXPECT_EQ(HSTOSDisplayVersion(), std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                         std::to_string(v.patch));
    EXPECT_TRUE(HSTOSBuildVersion());
}

TEST(HSTDataEncodingTest, HexDigestsAndUuids) {
    // Hex output is lowercase and keeps the leading zero of 0x00.
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(HSTHexStringFromData(std::string_view(reinterpret_cast<const char*>(bytes), 3)),
              "00abff");
    // The buffer is filled with 'x' so the check shows the encoder wrote six digits and a
    // terminator, and no more.
    char out[7] = {'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    HSTHexEncodeBuffer(bytes, 3, out);
    EXPECT_STREQ(out, "00abff");
    // A null input writes an empty string, which means a terminator at out[0].
    HSTHexEncodeBuffer(nullptr, 3, out);
    EXPECT_STREQ(out, "");
    // A null output buffer is accepted and nothing is written, for a whole buffer and for a single
    // byte alike.
    HSTHexEncodeBuffer(bytes, 3, nullptr);  // nothing happens
    HSTHexEncodeByte(0x5c, nullptr);

    // These are the standard SHA-1 test vectors for "" and "abc".
    EXPECT_EQ(HSTSHA1HexOfData(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(HSTSHA1HexOfBytes("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::uint8_t uuid[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // UUID bytes become 32 lowercase hex digits with no dashes.
    EXPECT_EQ(HSTHexStringFromUUIDBytes(uuid), "deadbeef000102030405060708090a0b");

    std::set<std::string> seen;
    // Generated UUID strings differ from the hex above: 36 characters, uppercase, dashes at 8, 13,
    // 18 and 23. Fifty calls must all be distinct.
    for (int i = 0; i < 50; ++i) {
        const std::string s = HSTGenerateUUIDString();
        ASSERT_EQ(s.size(), 36u);
        for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[dash], '-');
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(HSTDataEncodingTest, ByteRangesCoverEveryPieceAndStopEarly) {
    std::vector<std::tuple<std::string, size_t, size_t>> calls;
    // Empty data still yields one callback, at offset 0 with length 0.
    HSTEnumerateDataByteRanges(std::string_view(), [&](const void*, size_t at, size_t n, bool&) {
        calls.emplace_back("", at, n);
    });
    EXPECT_EQ(calls, (std::vector<std::tuple<std::string, size_t, size_t>>{{"", 0, 0}}));
    calls.clear();
    const std::vector<std::string_view> pieces{"ab", "cde", "f"};
    // Offsets add up across pieces: "ab" at 0, then "cde" at 2. The stop flag turns true at offset
    // 2, so "f" at 5 is never visited.
    HSTEnumerateDataByteRanges(pieces, [&](const void* p, size_t at, size_t n, bool& stop) {
        calls.emplace_back(std::string(static_cast<const char*>(p), n), at, n);
        stop = at >= 2;
    });
    EXPECT_EQ(calls,
              (std::vector<std::tuple<std::string, size_t, size_t>>{{"ab", 0, 2}, {"cde", 2, 3}}));
}

}  // namespace
