// Property lists, bundles, user directories, atomic files, the reader of files left by others,
// host facts and digests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "platform/os/AtomicFile.h"
#include "platform/os/Bundle.h"
#include "platform/os/Digest.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "platform/os/HostFacts.h"
#include "platform/os/PropertyList.h"
#include "platform/os/RegularFile.h"
#include "platform/os/UserDirectories.h"
#include "tests/support/HostileFiles.h"

namespace {

namespace fs = std::filesystem;
using platform::PlistValue;

// Makes a fresh private directory with mkdtemp, which fills in the trailing XXXXXX inside the
// buffer itself, so it needs the writable data() of a local string. The destructor removes the
// whole tree, whatever the test left in it.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "orvane-platform-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    // Creates any parent directories a nested name needs, such as "flat/Resources/tone.mp3", and
    // writes the content in binary mode so the bytes land unchanged. The temporary stream is
    // closed at the end of that statement, so the file is complete before its path is returned.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = path_ + "/" + name;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

// Reads every byte of the file; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The string holds & and <, which the XML writer must escape. The same dictionary sits both inside
// the array and at the top level, and operator== compares the whole tree, types included.
TEST(PropertyListTest, XmlRoundTripKeepsEveryType) {
    PlistValue::Dictionary inner{{"flag", true}, {"name", "x"}};
    PlistValue root(PlistValue::Dictionary{
        {"string", "hello & <world>"},
        {"int", std::int64_t{42}},
        {"real", 2.5},
        {"bool", false},
        {"data", PlistValue::Data{0, 1, 255}},
        {"array", PlistValue::Array{"a", 1, inner}},
        {"dict", inner},
    });
    const std::string xml = platform::xmlPropertyList(root);
    EXPECT_NE(xml.find("<plist"), std::string::npos);
    auto back = platform::parsePropertyList(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, root);
}

// On a failed parse the error text is filled in. The binary case is the binary header followed by
// bytes that make no valid file.
TEST(PropertyListTest, GarbageAndTruncatedInputAreRefused) {
    std::string error;
    EXPECT_FALSE(platform::parsePropertyList("", &error));
    EXPECT_FALSE(platform::parsePropertyList("not a plist at all", &error));
    EXPECT_FALSE(error.empty());
    const std::string xml =
        platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{{"k", "v"}}));
    EXPECT_FALSE(platform::parsePropertyList(xml.substr(0, xml.size() / 2)));
    EXPECT_FALSE(platform::parsePropertyList("bplist00\xff\xff\xff\xff\xff\xff"));
    EXPECT_FALSE(platform::readPropertyListFile("/nonexistent/orvane.plist", &error));
}

// Arrays nested `depth` deep, each holding the next, in the XML and the binary form.
std::string nestedXml(int depth) {
    // The innermost element is an empty array, so depth d gives d+1 arrays. For example, depth 2
    // gives <array><array><array/></array></array>.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) xml += "<array>";
    xml += "<array/>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    return xml + "</plist>";
}

// Object i is a one-element array referring to object i+1, and the last object is an empty array.
// The objects are followed by an offset table and the trailer the binary form ends with.
std::string nestedBinary(std::uint32_t depth) {
    // Writes the low `bytes` bytes of v, most significant first. For example, v=0x0102 with
    // bytes=4 gives 00 00 01 02.
    auto put32 = [](std::string& out, std::uint64_t v, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i <= depth; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        if (i < depth) {
            out.push_back('\xa1');  // an array of one, referring to the next object
            put32(out, i + 1, 4);
        } else {
            out.push_back('\xa0');
        }
    }
    // The offset table starts where the objects end, so its position is taken before the table is
    // written.
    const std::uint64_t table = out.size();
    for (std::uint32_t o : offsets) put32(out, o, 4);
    out.append(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    // The trailer ends with three 8-byte fields: the number of objects, the top object (object 0),
    // and where the offset table starts.
    put32(out, depth + 1, 8);
    put32(out, 0, 8);
    put32(out, table, 8);
    return out;
}

TEST(PropertyListTest, HostileNestingIsRefusedWithoutExhaustingTheStack) {
    // Shallow nesting reads in both forms; the nesting a hostile file can reach in a few
    // megabytes is refused, not handed to a parser that recurses once per level.
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        // The same depths are used for both forms, so the XML and binary parsers face the same
        // limit.
        auto make = [&](int depth) {
            return binary ? nestedBinary(static_cast<std::uint32_t>(depth)) : nestedXml(depth);
        };
        std::string error;
        // Depth 20 must read back as an array; depth 1000000 must fail with an error that mentions
        // nesting.
        auto shallow = platform::parsePropertyList(make(20), &error);
        ASSERT_TRUE(shallow) << error;
        EXPECT_TRUE(shallow->asArray());
        EXPECT_FALSE(platform::parsePropertyList(make(1000000), &error));
        EXPECT_NE(error.find("nested"), std::string::npos) << error;
    }
}

// A binary property list of one dictionary holding one entry, its key and value objects given
// as their encoded bytes.
std::string binaryDictionary(const std::string& key, const std::string& value) {
    // The dictionary starts right after the 8-byte header, and the key and value follow it. For
    // example, a 2-byte key gives offsets 8, 11 and 13. Every offset is stored in one byte, so the
    // whole file must stay under 256 bytes.
    std::string out = "bplist00";
    const std::string dictionary = "\xd1\x01\x02";  // one entry: key object 1, value object 2
    const char offsets[] = {8, static_cast<char>(8 + dictionary.size()),
                            static_cast<char>(8 + dictionary.size() + key.size())};
    out += dictionary + key + value;
    // The table position is also stored in a single byte, for the same reason.
    const auto table = static_cast<char>(out.size());
    out.append(offsets, sizeof offsets);
    out.append(6, '\0');
    out += std::string("\x01\x01", 2);     // offset and reference sizes
    out += std::string(7, '\0') + '\x03';  // three objects
    out += std::string(8, '\0');           // the top object
    out += std::string(7, '\0') + table;   // where the offset table starts
    return out;
}

TEST(PropertyListTest, StringsHoldingANulAreRefusedNotFatal) {
    using namespace std::string_literals;
    // libplist keeps such a string but ends the process when its text is read.
    struct Case {
        const char* what;
        std::string key, value;
        bool read;
    } cases[] = {
        {"plain", "\x51k"s, "\x52ok"s, true},
        {"value", "\x51k"s, "\x53\x61\x00\x62"s, false},
        {"key", "\x52k\x00"s, "\x52ok"s, false},
        {"UTF-16 value", "\x51k"s, "\x62\x00\x61\x00\x00"s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // A row either reads, with "k" mapped to "ok", or is refused with an error that mentions
        // NUL. Neither outcome may end the process.
        auto value = platform::parsePropertyList(binaryDictionary(c.key, c.value), &error);
        EXPECT_EQ(value.has_value(), c.read) << error;
        if (value) {
            // This is dereferenced only in the rows marked as read, where the dictionary is known
            // to hold "k" as a string.
            EXPECT_EQ(*value->find("k")->asString(), "ok");
        } else {
            EXPECT_NE(error.find("NUL"), std::string::npos) << error;
        }
    }
    std::string error;
    // The s suffix keeps the \0 inside the string; a plain character pointer would end the text
    // there.
    EXPECT_FALSE(platform::parsePropertyList(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a\0b</string></plist>"s, &error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

// A date written to XML keeps its whole seconds and is clamped to the signed 32-bit range. For
// example, 1e12 is written as 2147483647 and -1e12 as -2147483648.
TEST(PropertyListTest, DatesBeyondThe32BitSecondsAreWrittenAtTheNearestOne) {
    struct Case {
        double seconds, written;
    } cases[] = {
        {86400.0, 86400.0},
        {-2147483648.5, -2147483648.0},  // read from a file as -2^31 s and -0.5 s
        {1e12, 2147483647.0},
        {-1e12, -2147483648.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const std::string xml = platform::xmlPropertyList(
            PlistValue(PlistValue::Dictionary{{"d", PlistValue::Date{c.seconds}}}));
        auto back = platform::parsePropertyList(xml);
        ASSERT_TRUE(back && back->find("d") && back->find("d")->asDate());
        EXPECT_EQ(back->find("d")->asDate()->secondsSinceReferenceDate, c.written);
    }
}

// Judging by the table, numbers are true when nonzero, and strings are read by their text: "
// +0001" and "t" are true, while "0.5", "-0" and "" are false. A null value and an array are
// false.
TEST(PropertyListTest, BoolValueReadsNumbersAndStringsLikeTheSystem) {
    struct Case {
        PlistValue value;
        bool expected;
    } cases[] = {{true, true},
                 {false, false},
                 {0, false},
                 {7, true},
                 {"YES", true},
                 {"no", false},
                 {"  +0001", true},
                 {"-0", false},
                 {"t", true},
                 {"", false},
                 {"0.5", false},
                 {PlistValue(), false},
                 {PlistValue(PlistValue::Array{}), false}};
    for (const auto& c : cases) EXPECT_EQ(c.value.boolValue(), c.expected);
}

// The flat layout keeps Info.plist and Resources at the top of the bundle; the nested layout keeps
// them under Contents. A strings table may be text with comments and escaped quotes, or a property
// list.
TEST(BundleTest, ReadsBothLayoutsResourcesAndStringTables) {
    TempDir dir;
    const std::string info = platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{
        {"CFBundleIdentifier", "com.example.app"}, {"CFBundleExecutable", "tool"}}));
    dir.file("flat/Info.plist", info);
    dir.file("flat/Resources/tone.mp3", "x");
    dir.file("flat/Resources/CrashKit.strings",
             "/* prompt */\n\"title\" = \"Send \\\"report\\\"?\";\n// more\n\"b\" = \"B\";\n");
    dir.file("nested/Contents/Info.plist", info);
    dir.file("nested/Contents/Resources/Other.strings",
             platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{{"k", "from plist"}})));

    platform::Bundle flat(dir.path() + "/flat");
    EXPECT_TRUE(flat.isBundle());
    EXPECT_EQ(flat.bundleIdentifier(), "com.example.app");
    EXPECT_EQ(flat.pathForResource("tone", "mp3"), dir.path() + "/flat/Resources/tone.mp3");
    EXPECT_FALSE(flat.pathForResource("missing", "mp3"));
    // A resource name cannot climb out of Resources.
    EXPECT_FALSE(flat.pathForResource("../Info", "plist"));
    EXPECT_EQ(flat.localizedString("title", "", "CrashKit"), "Send \"report\"?");
    EXPECT_EQ(flat.localizedString("b", "", "CrashKit"), "B");
    // A missing key gives the fallback that was passed in, or the key itself when that fallback is
    // empty.
    EXPECT_EQ(flat.localizedString("none", "Fallback", "CrashKit"), "Fallback");
    EXPECT_EQ(flat.localizedString("none", "", "NoTable"), "none");

    platform::Bundle nested(dir.path() + "/nested");
    EXPECT_EQ(nested.bundleIdentifier(), "com.example.app");
    EXPECT_EQ(nested.executablePath(), dir.path() + "/nested/Contents/MacOS/tool");
    EXPECT_EQ(nested.localizedString("k", "", "Other"), "from plist");

    // An Info.plist that cannot be parsed makes the directory not a bundle.
    dir.file("broken/Info.plist", "<plist><dict><key>x");
    platform::Bundle broken(dir.path() + "/broken");
    EXPECT_FALSE(broken.isBundle());
    EXPECT_FALSE(broken.bundleIdentifier());

    // This sets the main bundle for the whole process. Its executable is the running test binary,
    // not a path built from CFBundleExecutable.
    platform::Bundle::setMainBundlePath(dir.path() + "/flat");
    EXPECT_EQ(platform::Bundle::main()->bundleIdentifier(), "com.example.app");
    EXPECT_EQ(platform::Bundle::main()->executablePath(), fs::read_symlink("/proc/self/exe"));
}

TEST(UserDirectoriesTest, FollowXdgVariablesAndFallBackToHome) {
    // The old values are copied into strings before setenv runs, because setenv may invalidate the
    // pointers getenv returned.
    const char* savedCache = std::getenv("XDG_CACHE_HOME");
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    std::string keepCache = savedCache ? savedCache : "", keepData = savedData ? savedData : "",
                keepHome = savedHome ? savedHome : "";
    ::setenv("HOME", "/home/tester", 1);
    ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead; once
    // XDG_CACHE_HOME is unset, the cache directory falls back to HOME/.cache.
    EXPECT_EQ(platform::userCachesDirectory(), "/x/cache");
    EXPECT_EQ(platform::userApplicationSupportDirectory(), "/home/tester/.local/share");
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(platform::userCachesDirectory(), "/home/tester/.cache");
    // A variable that was absent before the test is unset again rather than set to an empty
    // string.
    auto restore = [](const char* name, const char* saved, const std::string& value) {
        if (saved) {
            ::setenv(name, value.c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    restore("XDG_CACHE_HOME", savedCache, keepCache);
    restore("XDG_DATA_HOME", savedData, keepData);
    restore("HOME", savedHome, keepHome);
}

TEST(AtomicFileTest, ReplacesWholeFilesWithTheModeAndLeavesNoTemporaries) {
    TempDir dir;
    std::string error;
    // Every missing level is created with the given mode, which is checked on an intermediate
    // level, a/b.
    ASSERT_TRUE(platform::createDirectories(dir.path() + "/a/b/c", 0700, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string target = dir.path() + "/a/b/c/file";
    ASSERT_TRUE(platform::writeFileAtomically(target, "first", 0600, &error)) << error;
    ASSERT_TRUE(platform::writeFileAtomically(target, "second", 0600, &error)) << error;
    EXPECT_EQ(slurp(target), "second");
    // Left in the system's cache rather than flushed: replaced just as whole.
    ASSERT_TRUE(
        platform::writeFileAtomically(target, "third", 0600, &error, platform::Durability::Cached))
        << error;
    EXPECT_EQ(slurp(target), "third");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one entry remains after three replacements, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/a/b/c"), {}), 1);

    // A directory squatting on the target: the write fails and leaves no temporary behind.
    ASSERT_TRUE(platform::createDirectories(dir.path() + "/a/squat/sub", 0700));
    // Both failures (a directory at the target, and a missing parent) must leave nothing new in
    // "a" besides b and squat, as the set below checks.
    EXPECT_FALSE(platform::writeFileAtomically(dir.path() + "/a/squat", "x", 0600, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(platform::writeFileAtomically(dir.path() + "/missing/dir/file", "x", 0600));
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path() + "/a")) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"b", "squat"}));
    // A file in the way of a directory.
    EXPECT_FALSE(platform::createDirectories(target + "/below", 0700, &error));
    // removePath removes the whole tree under "a".
    EXPECT_TRUE(platform::removePath(dir.path() + "/a"));
    EXPECT_FALSE(fs::exists(dir.path() + "/a"));
}

// Whatever sits under a name the kits read back is refused at once unless it is a regular file
// reached without a link; the refusal says why, and nothing is read from it.
TEST(RegularFileTest, RefusesLinksFifosDirectoriesAndOversizedFilesAtOnce) {
    using Outcome = platform::RegularFileRead::Outcome;
    TempDir dir;
    struct Case {
        std::string name;
        std::function<bool(const std::string&)> make;
        Outcome outcome;
        const char* reason;  // a part of it
    };
    // Wraps a support helper that makes a file of the given kind, so hostile rows read like the
    // others.
    const auto hostile = [](testsupport::HostileFile kind) {
        return [kind](const std::string& path) { return testsupport::makeHostileFile(kind, path); };
    };
    const std::string regular = dir.file("regular", "content");
    const std::vector<Case> cases = {
        {"link-to-dev-zero", hostile(testsupport::HostileFile::LinkToDevZero), Outcome::Refused,
         "a symbolic link"},
        {"fifo", hostile(testsupport::HostileFile::Fifo), Outcome::Refused, "a FIFO"},
        // A link to a good file is refused too: the kits never make one.
        {"link-to-regular",
         [&](const std::string& path) { return ::symlink(regular.c_str(), path.c_str()) == 0; },
         Outcome::Refused, "a symbolic link"},
        {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; },
         Outcome::Refused, "a directory"},
        {"missing", [](const std::string&) { return true; }, Outcome::Missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        // The "missing" row makes nothing, so its path does not exist.
        ASSERT_TRUE(c.make(path));
        const auto start = std::chrono::steady_clock::now();
        // All three readers must give the same outcome and reason for each row, and none may
        // return bytes.
        for (const platform::RegularFileRead& read :
             {platform::readRegularFile(path, 16 << 20), platform::readRegularFileHead(path, 4096),
              platform::readRegularFileTail(path, 64)}) {
            EXPECT_EQ(read.outcome, c.outcome) << read.reason;
            EXPECT_EQ(read.reason, c.reason);
            EXPECT_TRUE(read.bytes.empty());
        }
        // The time bound fails a reader that opens a FIFO with no writer, which blocks, or that
        // keeps reading from a device with no end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // The bytes-only form refuses the same way.
    std::string reason;
    // readFileUpTo gives no value and puts the same reason in its out-parameter.
    EXPECT_FALSE(platform::readFileUpTo(dir.path() + "/fifo", 1 << 20, &reason));
    EXPECT_EQ(reason, "a FIFO");
}

// A whole read takes a file of exactly the cap and refuses one byte more before reading it; the
// head and the tail of a file of any size are read alone.
TEST(RegularFileTest, CapsWholeReadsAndReadsOnlyTheHeadOrTailAskedFor) {
    using Outcome = platform::RegularFileRead::Outcome;
    TempDir dir;
    const std::string exact = dir.file("exact", std::string(1000, 'x'));
    EXPECT_EQ(platform::readRegularFile(exact, 1000).bytes, std::string(1000, 'x'));
    // One byte over the cap is refused, and the reason names both the cap and the actual size.
    const auto over = platform::readRegularFile(exact, 999);
    EXPECT_EQ(over.outcome, Outcome::Refused);
    EXPECT_EQ(over.reason, "the file is larger than 999 bytes (1000)");

    const std::string sparse = dir.path() + "/sparse";
    ASSERT_TRUE(testsupport::makeHostileFile(testsupport::HostileFile::Sparse300MB, sparse));
    {
        // The end of the sparse file carries a mark, so the tail is seen to be the end.
        std::fstream out(sparse, std::ios::in | std::ios::out | std::ios::binary);
        // The mark is written four bytes before 300 MiB, so "tail" ends at the file's last byte
        // and the size stays 314572800.
        out.seekp((300 << 20) - 4);
        out << "tail";
    }
    // 314572800 is 300 << 20, the size the reason reports against a 16 MiB cap.
    const auto whole = platform::readRegularFile(sparse, 16 << 20);
    EXPECT_EQ(whole.outcome, Outcome::Refused);
    EXPECT_EQ(whole.reason, "the file is larger than 16777216 bytes (314572800)");
    const auto head = platform::readRegularFileHead(sparse, 4096);
    ASSERT_TRUE(head.ok()) << head.reason;
    EXPECT_EQ(head.bytes, std::string(4096, '\0'));
    EXPECT_EQ(head.fileSize, std::uint64_t{300} << 20);
    const auto tail = platform::readRegularFileTail(sparse, 6);
    ASSERT_TRUE(tail.ok()) << tail.reason;
    EXPECT_EQ(tail.bytes, std::string("\0\0tail", 6));

    const std::string small = dir.file("small", "abc");
    EXPECT_EQ(platform::readRegularFileHead(small, 4096).bytes, "abc");
    EXPECT_EQ(platform::readRegularFileTail(small, 4096).bytes, "abc");
    // A head or tail larger than the file returns the whole file; a tail of 2 from "abc" gives
    // "bc".
    EXPECT_EQ(platform::readRegularFileTail(small, 2).bytes, "bc");
    const std::string empty = dir.file("empty", "");
    // An empty file is not larger than a cap of 0, so it reads successfully with no bytes.
    const auto nothing = platform::readRegularFile(empty, 0);
    EXPECT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.bytes.empty());
}

// A cap is a number of bytes up to the largest there is (a setting of 19 digits reaches it):
// each read keeps what its cap allows, a whole read refusing what is over, and no cap wraps to
// nothing.
TEST(RegularFileTest, EveryCapUpToTheLargestReadsWhatItAllows) {
    using Outcome = platform::RegularFileRead::Outcome;
    TempDir dir;
    const std::string content = "0123456789";
    const std::string path = dir.file("ten", content);
    constexpr std::uint64_t kMax = UINT64_MAX;
    const struct {
        std::uint64_t cap;
        Outcome whole;  // the whole read's outcome; its bytes are the file's when read
        const char* head;
        const char* tail;
    } table[] = {
        {0, Outcome::Refused, "", ""},
        {1, Outcome::Refused, "0", "9"},
        {9, Outcome::Refused, "012345678", "123456789"},
        {10, Outcome::Read, "0123456789", "0123456789"},
        {11, Outcome::Read, "0123456789", "0123456789"},
        {std::uint64_t{1} << 32, Outcome::Read, "0123456789", "0123456789"},
        {kMax / 2, Outcome::Read, "0123456789", "0123456789"},
        {kMax - 1, Outcome::Read, "0123456789", "0123456789"},
        {kMax, Outcome::Read, "0123456789", "0123456789"},
    };
    // For example, cap 9 refuses the whole read, while the head keeps the first nine characters
    // and the tail the last nine. fileSize stays 10 for every cap.
    for (const auto& row : table) {
        SCOPED_TRACE(row.cap);
        const auto whole = platform::readRegularFile(path, row.cap);
        EXPECT_EQ(whole.outcome, row.whole) << whole.reason;
        // A refused whole read returns no bytes at all, not a prefix of the file.
        EXPECT_EQ(whole.bytes, row.whole == Outcome::Read ? content : "");
        const auto head = platform::readRegularFileHead(path, row.cap);
        ASSERT_TRUE(head.ok()) << head.reason;
        EXPECT_EQ(head.bytes, row.head);
        EXPECT_EQ(head.fileSize, content.size());
        const auto tail = platform::readRegularFileTail(path, row.cap);
        ASSERT_TRUE(tail.ok()) << tail.reason;
        EXPECT_EQ(tail.bytes, row.tail);
    }
}

TEST(GzipFileTest, OneWriterMakesAWholeStreamPerFileAndRefusesAnExistingTarget) {
    TempDir dir;
    // Bytes that do not compress, so that the stream outgrows the writer's output buffer.
    std::string noise;
    // Each step mixes x with shifts and xors, so the bytes follow no pattern the compressor can
    // use.
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 200000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise.push_back(static_cast<char>(x));
    }
    platform::GzipWriter writer(platform::GzipWriter::kFastestLevel);
    std::string error;
    int n = 0;
    // One compressor for every file: state left from one file must not leak into the next.
    for (const std::string& content : {std::string("first\n"), std::string(), noise,
                                       std::string(5000, 'a'), std::string("last\n")}) {
        const std::string path = dir.path() + "/f" + std::to_string(n++) + ".gz";
        // Every file must come back whole through readGzipFile, and lastWrittenStream must equal
        // the file's bytes exactly.
        ASSERT_TRUE(writer.writeFile(path, content, 0600, &error)) << error;
        std::string back;
        ASSERT_TRUE(platform::readGzipFile(path, &back, &error)) << path << ": " << error;
        EXPECT_EQ(back, content) << path;
        EXPECT_EQ(writer.lastWrittenStream(), slurp(path)) << "what a caller may use unread";
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // An existing target is refused and left as it was; the writer goes on working.
    const std::string before = slurp(dir.path() + "/f0.gz");
    // The first file's bytes are compared before and after, so a refused write must not have
    // truncated it.
    EXPECT_FALSE(writer.writeFile(dir.path() + "/f0.gz", "other", 0600, &error));
    EXPECT_EQ(slurp(dir.path() + "/f0.gz"), before);
    EXPECT_TRUE(writer.lastWrittenStream().empty()) << "no file, no stream to hand on";
    ASSERT_TRUE(writer.writeFile(dir.path() + "/again.gz", "again", 0600, &error)) << error;
    std::string back;
    ASSERT_TRUE(platform::readGzipFile(dir.path() + "/again.gz", &back));
    EXPECT_EQ(back, "again");
    // The one-off form, at the default level.
    ASSERT_TRUE(platform::writeGzipFile(dir.path() + "/once.gz", noise, 0600, &error)) << error;
    ASSERT_TRUE(platform::readGzipFile(dir.path() + "/once.gz", &back));
    EXPECT_EQ(back, noise);
    // A damaged stream is not read as a whole one.
    std::string cut = slurp(dir.path() + "/once.gz");
    cut.resize(cut.size() / 2);
    std::ofstream(dir.path() + "/cut.gz", std::ios::binary) << cut;
    EXPECT_FALSE(platform::readGzipFile(dir.path() + "/cut.gz", &back));
}

// osReleaseValue strips the quotes around a value and gives an empty result for a key that is
// absent. VERSION_ID "12.4.1" splits into 12, 4 and 1, and a file without VERSION_ID gives major
// 0.
TEST(HostFactsTest, ReadsOsReleaseDmiAndSysctlNames) {
    TempDir dir;
    const std::string osRelease =
        dir.file("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12.4.1\"\nID=debian\n");
    EXPECT_EQ(platform::osReleaseValue("NAME", osRelease), "Debian GNU/Linux");
    EXPECT_EQ(platform::osReleaseValue("ID", osRelease), "debian");
    EXPECT_FALSE(platform::osReleaseValue("VERSION", osRelease));
    auto v = platform::operatingSystemVersion(osRelease);
    EXPECT_EQ(v.major, 12);
    EXPECT_EQ(v.minor, 4);
    EXPECT_EQ(v.patch, 1);
    auto none = platform::operatingSystemVersion(dir.file("rolling", "ID=sid\n"));
    EXPECT_EQ(none.major, 0);

    dir.file("dmi/product_name", "  Test Machine 9000 \n");
    // The value is read with its surrounding spaces and newline trimmed.
    EXPECT_EQ(platform::dmiValue("product_name", dir.path() + "/dmi"), "Test Machine 9000");
    // A name that climbs out of the directory is refused, and a name with no file gives no value.
    EXPECT_FALSE(platform::dmiValue("../os-release", dir.path() + "/dmi"));
    EXPECT_FALSE(platform::dmiValue("board_name", dir.path() + "/dmi"));

    auto u = platform::readUname();
    ASSERT_TRUE(u);
    // These sysctl names are answered from uname fields, so they must match what readUname
    // returned.
    EXPECT_EQ(platform::sysctlString("kern.osversion"), u->release);
    EXPECT_EQ(platform::sysctlString("hw.machine"), u->machine);
    EXPECT_FALSE(platform::sysctlString("hw.machine", u->machine.size()));  // no room for NUL
    EXPECT_FALSE(platform::sysctlString("no.such.name"));
    EXPECT_GE(std::stoi(*platform::sysctlString("hw.ncpu")), 1);
    EXPECT_GT(platform::physicalMemoryBytes(), 0u);
}

TEST(DigestTest, Sha1AndUuidShapes) {
    auto empty = platform::sha1(nullptr, 0);
    // Only the first and last of the 20 digest bytes are checked, for empty input passed as a null
    // pointer.
    EXPECT_EQ(empty[0], 0xda);
    EXPECT_EQ(empty[19], 0x09);
    auto abc = platform::sha1("abc", 3);
    EXPECT_EQ(abc[0], 0xa9);
    EXPECT_EQ(abc[1], 0x99);
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        // The second argument gives uppercase hex, so only 0-9, A-F and dashes may appear.
        // Position 14 is the UUID version digit, which must be 4 for random UUIDs.
        const auto s = platform::uuidString(platform::randomUuidBytes(), true);
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
        seen.insert(s);
    }
    // 100 distinct strings out of 100 draws show that the bytes are not repeated.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
