// Mach-O file reading and the binary, slice and dSYM classes, on fixtures the test build makes
// with clang and ld64.lld; llvm-otool's listing of the same files is the independent answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "kits/host/HSTDataEncoding.h"
#include "kits/host/macho/CRKElfExecutable.h"
#include "kits/host/macho/CRKMachO.h"
#include "kits/host/macho/CRKMachOBinary.h"
#include "kits/host/macho/CRKdSYM.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// The fixture directory is passed in by the build as a macro; each fixture has a matching ".otool"
// listing beside it that the tests use as the independent answer.
const std::string kFixtures = ORVANE_MACHO_FIXTURES;

std::string fixture(const std::string& name) {
    return kFixtures + "/" + name;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The UUID llvm-otool reads, as 32 lower-case digits ("" when the listing has none).
std::string otoolUuid(const std::string& name) {
    // llvm-otool prints the UUID as 36 upper-case characters with dashes, for example 8-4-4-4-12
    // groups; the dashes are removed and the letters lowered below to give the 32-digit form that
    // CRKMachOUUIDString returns.
    static const std::regex uuid("uuid ([0-9A-F-]{36})");
    std::smatch m;
    const std::string listing = slurp(fixture(name + ".otool"));
    if (!std::regex_search(listing, m, uuid)) return {};
    std::string s = m[1];
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    const std::string s = slurp(path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Writes in host byte order with no bounds check; callers pick offsets inside the buffer, and the
// thin fixture's header fields are patched this way.
void put32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}
// Fat headers are big-endian whatever the host, so fat entries are patched most significant byte
// first.
void putBig32(std::vector<std::uint8_t>& b, size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Collects every slice the enumerator reports, so an empty result means the input was refused
// before any slice was produced.
std::vector<CRKMachOSliceInfo> slicesOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<CRKMachOSliceInfo> slices;
    CRKMachOEnumerateSlices(bytes.data(), bytes.size(),
                            [&](const CRKMachOSliceInfo& s) { slices.push_back(s); });
    return slices;
}

TEST(MachOFileTest, OpenRefusesShortFilesDirectoriesAndMissingPaths) {
    testsupport::ScratchDirectory dir;
    const std::string fifteen = dir.write("fifteen", std::string(15, 'x'));
    const std::string sixteen = dir.write("sixteen", std::string(16, 'x'));
    CRKMachOFile file;
    // A 15-byte file, a directory and a missing path are each refused, and after each failure the
    // file holds no mapping and a null address, so a failed open leaves nothing to close.
    for (const std::string& path : {fifteen, dir.path(), dir.sub("missing")}) {
        EXPECT_FALSE(CRKMachOFileOpen(&file, path.c_str())) << path;
        EXPECT_FALSE(file.mapping.isMapped());
        EXPECT_EQ(file.address, nullptr);
    }
    // Sixteen bytes is the smallest file that opens, one byte more than the refused case above.
    ASSERT_TRUE(CRKMachOFileOpen(&file, sixteen.c_str()));
    EXPECT_EQ(file.size, 16u);
    // Not Mach-O at all: one slice with type and subtype 0, whose commands are not walked.
    std::vector<CRKMachOSliceInfo> slices;
    CRKMachOFileEnumerateSlices(file, [&](const CRKMachOSliceInfo& s) { slices.push_back(s); });
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].cpuType, 0);
    EXPECT_EQ(slices[0].cpuSubtype, 0);
    // The callback fails the test if it runs, so this checks that no command of the non-Mach-O
    // slice reaches it.
    EXPECT_FALSE(CRKMachOSliceInit(&slices[0], [](auto, auto, auto) { FAIL(); }));
    CRKMachOFileClose(&file);
    EXPECT_FALSE(file.mapping.isMapped());
    EXPECT_EQ(file.address, nullptr);
}

TEST(MachOFileTest, ThinExecutableGivesArchitectureUuidVersionsAndSections) {
    CRKMachOFile file;
    ASSERT_TRUE(CRKMachOFileOpen(&file, fixture("x86_64").c_str()));
    CRKMachOSliceInfo slice = CRKMachOFindSliceByArchitecture(file, "x86_64");
    // A thin file is its own single slice, so the slice starts at the mapping's first byte.
    ASSERT_EQ(slice.start, file.address);
    // This CPU type is the one the architecture table maps to x86_64.
    EXPECT_EQ(slice.cpuType, 0x01000007);
    EXPECT_TRUE(CRKMachOSliceIs64Bit(slice));

    std::string uuid;
    std::optional<CRKMachOVersion> minimum, sdk;
    std::vector<std::string> segments;
    // The init walk hands each load command's type, size and bytes to the callback; the decoders
    // are applied only to the command types they belong to.
    ASSERT_TRUE(CRKMachOSliceInit(
        &slice, [&](std::uint32_t type, std::uint32_t size, const std::uint8_t* cmd) {
            if (type == kCRKLoadCommandUUID)
                uuid = CRKMachOUUIDString(CRKMachOUUIDFromCommand(cmd, size));
            if (type == kCRKLoadCommandVersionMinMacOS) {
                minimum = CRKMachOMinimumOSFromCommand(cmd, size);
                sdk = CRKMachOSDKFromCommand(cmd, size);
            }
            if (type == kCRKLoadCommandSegment64) {
                segments.push_back(CRKMachOSegmentFromCommand(cmd, size).name);
            }
        }));
    EXPECT_EQ(uuid, otoolUuid("x86_64"));
    EXPECT_EQ(uuid.size(), 32u);
    // Besides matching otool, the UUID string must be exactly 32 lower-case hex digits.
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(minimum && sdk);
    // The macOS minimum-version command carries both the deployment target and the SDK version, so
    // one command fills both values.
    EXPECT_EQ(CRKMachOVersionString(&*minimum), "10.13.2");
    EXPECT_EQ(CRKMachOVersionString(&*sdk), "11.0.0");
    EXPECT_EQ(segments, (std::vector<std::string>{"__PAGEZERO", "__TEXT", "__DATA", "__LINKEDIT"}));

    CRKMachOSection text;
    ASSERT_TRUE(CRKMachOFindSection(slice, "__TEXT", "__text", &text));
    std::smatch m;
    const std::string listing = slurp(fixture("x86_64.otool"));
    // Address, size and file offset of __TEXT,__text are taken from the otool listing rather than
    // written down, so rebuilding the fixture keeps the test valid.
    ASSERT_TRUE(std::regex_search(
        listing, m,
        std::regex(
            R"(sectname __text\s+segname __TEXT\s+addr 0x([0-9a-f]+)\s+size 0x([0-9a-f]+)\s+offset (\d+))")));
    EXPECT_EQ(text.address, std::stoull(m[1], nullptr, 16));
    EXPECT_EQ(text.size, std::stoull(m[2], nullptr, 16));
    EXPECT_EQ(text.offset, std::stoul(m[3]));
    const std::uint8_t* marker = nullptr;
    // __DATA,__orvane is a section the fixture build places in the binary holding a terminated
    // marker string; its address points into the mapped file.
    ASSERT_TRUE(CRKMachOSectionAddress(slice, "__DATA", "__orvane", &marker));
    EXPECT_STREQ(reinterpret_cast<const char*>(marker), "orvane-fixture");
    CRKMachOSection missing;
    EXPECT_FALSE(CRKMachOFindSection(slice, "__TEXT", "__nothing", &missing));
    // The lookup matches on the segment name too, so a section name found under another segment
    // does not count.
    EXPECT_FALSE(CRKMachOFindSection(slice, "__DATA", "__text", &missing));  // wrong segment
    // A failed lookup leaves the output section with address 0.
    EXPECT_EQ(missing.address, 0u);
    CRKMachOFileClose(&file);
}

TEST(MachOFileTest, VersionsDecodeSixteenEightEight) {
    // The packed version holds 16 bits of major and 8 each of minor and patch: 0x000A0D02 splits
    // into 0x000A, 0x0D and 0x02, giving 10.13.2.
    const CRKMachOVersion v = CRKMachODecodeVersion(0x000A0D02);
    EXPECT_EQ(v, (CRKMachOVersion{10, 13, 2}));
    EXPECT_EQ(CRKMachOVersionString(&v), "10.13.2");
    // All bits set gives the largest value of each field, 65535.255.255, so no field spills into
    // its neighbour.
    EXPECT_EQ(CRKMachODecodeVersion(0xFFFFFFFF), (CRKMachOVersion{65535, 255, 255}));
    // A null version gives no string rather than a default.
    EXPECT_FALSE(CRKMachOVersionString(nullptr));
}

TEST(MachOFileTest, ArchitectureNamesFollowTheTable) {
    struct Case {
        std::int32_t type;
        std::uint32_t subtype;
        const char* name;
    } cases[] = {{0x0100000c, 0, "arm64"},
                 {0x0100000c, 2, "arm64e"},
                 {0x0100000c, 0x80000002, "arm64e"},
                 {12, 11, "armv7s"},
                 {12, 12, "armv7k"},
                 {12, 9, "armv7"},
                 {7, 3, "i386"},
                 {0x01000007, 3, "x86_64"},
                 {0x01000007, 0x80000003, "x86_64"},
                 {0x01000007, 8, "x86_64h"},
                 {18, 0, "ppc"},
                 {99, 0, "unknown"}};
    for (const auto& c : cases) {
        CRKMachOSliceInfo slice;
        slice.cpuType = c.type;
        slice.cpuSubtype = static_cast<std::int32_t>(c.subtype);
        EXPECT_STREQ(CRKMachOArchitectureName(slice), c.name) << c.type << "/" << c.subtype;
    }
}

// The fat fixture lists x86_64 first and arm64 second; each slice must be byte for byte the thin
// file of its architecture, so its offset and size are taken from the fat entry.
TEST(MachOFileTest, FatFileYieldsSlicesInEntryOrderAtTheirOffsets) {
    const auto fat = bytesOf(fixture("fat"));
    const auto x86 = bytesOf(fixture("x86_64"));
    const auto arm = bytesOf(fixture("arm64"));
    const auto slices = slicesOf(fat);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_STREQ(CRKMachOArchitectureName(slices[0]), "x86_64");
    EXPECT_STREQ(CRKMachOArchitectureName(slices[1]), "arm64");
    ASSERT_EQ(slices[0].size, x86.size());
    ASSERT_EQ(slices[1].size, arm.size());
    EXPECT_EQ(std::memcmp(slices[0].start, x86.data(), x86.size()), 0);
    EXPECT_EQ(std::memcmp(slices[1].start, arm.data(), arm.size()), 0);
}

// The identifier is the SHA-1 hex of the slices' UUID strings joined in architecture-name order,
// so "arm64" sorts before "x86_64" whatever order the file lists them in.
TEST(MachOBinaryTest, InstanceIdentifierHashesUuidsSortedByArchitecture) {
    const std::string x86 = otoolUuid("x86_64");
    const std::string arm = otoolUuid("arm64");
    ASSERT_FALSE(x86.empty());
    ASSERT_FALSE(arm.empty());
    ASSERT_NE(x86, arm);

    auto fat = CRKMachOBinary::MachOBinaryWithPath(fixture("fat"));
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->instanceIdentifier(), HSTSHA1HexOfData(arm + x86));
    std::vector<std::pair<std::string, std::string>> seen;
    // Enumeration, unlike the identifier, follows the order of the entries in the file.
    fat->enumerateUUIDs(
        [&](const std::string& u, const std::string& a) { seen.emplace_back(u, a); });
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::string>>{{x86, "x86_64"}, {arm, "arm64"}}));
    EXPECT_FALSE(fat->sliceForArchitecture("ppc"));
    EXPECT_EQ(fat->sliceForArchitecture("arm64")->uuid(), arm);
    // arm64 slices record a build-version command only: no minimum-version command is read.
    EXPECT_EQ(fat->sliceForArchitecture("arm64")->minimumOSVersion(), (CRKMachOVersion{0, 0, 0}));
    EXPECT_EQ(fat->sliceForArchitecture("x86_64")->minimumOSVersion(),
              (CRKMachOVersion{10, 13, 2}));

    // The same file with its entries swapped gives the same identifier.
    testsupport::ScratchDirectory dir;
    // A fat header is 8 bytes and each entry 20, so bytes 8 to 28 are the first entry and 28 to 48
    // the second; swapping them reverses the slice order without moving any slice data.
    auto swapped = bytesOf(fixture("fat"));
    std::vector<std::uint8_t> first(swapped.begin() + 8, swapped.begin() + 28);
    std::copy(swapped.begin() + 28, swapped.begin() + 48, swapped.begin() + 8);
    std::copy(first.begin(), first.end(), swapped.begin() + 28);
    const std::string swappedPath =
        dir.write("swapped", std::string(swapped.begin(), swapped.end()));
    auto reordered = CRKMachOBinary::MachOBinaryWithPath(swappedPath);
    ASSERT_TRUE(reordered);
    // The reordered binary really does list arm64 first, so the identifier match below comes from
    // the sorting, not from an unchanged file.
    EXPECT_EQ(reordered->slices().front()->architectureName(), "arm64");
    EXPECT_EQ(reordered->instanceIdentifier(), fat->instanceIdentifier());

    auto thin = CRKMachOBinary::MachOBinaryWithPath(fixture("x86_64"));
    ASSERT_TRUE(thin);
    // A thin binary hashes its single UUID string alone.
    EXPECT_EQ(thin->instanceIdentifier(), HSTSHA1HexOfData(x86));
    EXPECT_FALSE(CRKMachOBinary::MachOBinaryWithPath(fixture("missing")));
}

TEST(MachOBinaryTest, DylibsObjectsWithoutUuidAndThirtyTwoBitSlices) {
    auto user = CRKMachOBinary::MachOBinaryWithPath(fixture("uses_lib"));
    ASSERT_TRUE(user);
    ASSERT_EQ(user->slices().size(), 1u);
    const auto& slice = *user->slices().front();
    // The dylib's install name is recorded as linked; the dylib fixture itself links nothing
    // besides what the reader filters out, so its list is empty.
    EXPECT_EQ(slice.linkedDylibs(), (std::vector<std::string>{"@rpath/libfixture.dylib"}));
    EXPECT_EQ(slice.minimumOSVersion(), (CRKMachOVersion{10, 13, 6}));
    EXPECT_EQ(slice.linkedSDKVersion(), (CRKMachOVersion{10, 15, 0}));
    EXPECT_EQ(slice.uuid(), otoolUuid("uses_lib"));

    auto dylib = CRKMachOBinary::MachOBinaryWithPath(fixture("libfixture.dylib"));
    ASSERT_TRUE(dylib);
    EXPECT_EQ(dylib->slices().front()->uuid(), otoolUuid("libfixture.dylib"));
    EXPECT_TRUE(dylib->slices().front()->linkedDylibs().empty());

    auto object = CRKMachOBinary::MachOBinaryWithPath(fixture("main_x86_64.o"));
    ASSERT_TRUE(object);
    // Object files carry no UUID command, as otool's listing confirms, so the slice's UUID is the
    // empty string.
    EXPECT_EQ(otoolUuid("main_x86_64.o"), "");
    EXPECT_EQ(object->slices().front()->uuid(), "");
    EXPECT_EQ(object->instanceIdentifier(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    auto i386 = CRKMachOBinary::MachOBinaryWithPath(fixture("main_i386.o"));
    ASSERT_TRUE(i386);
    const auto& s32 = *i386->slices().front();
    EXPECT_EQ(s32.architectureName(), "i386");
    // The 32-bit slice is read with 32-bit segment and section layouts, and the same marker
    // section is still found.
    EXPECT_FALSE(CRKMachOSliceIs64Bit(s32.sliceInfo()));
    CRKMachOSection text;
    EXPECT_TRUE(CRKMachOFindSection(s32.sliceInfo(), "__TEXT", "__text", &text));
    EXPECT_GT(text.size, 0u);
    const std::uint8_t* marker = nullptr;
    ASSERT_TRUE(CRKMachOSectionAddress(s32.sliceInfo(), "__DATA", "__orvane", &marker));
    EXPECT_STREQ(reinterpret_cast<const char*>(marker), "orvane-fixture");
}

TEST(DSYMTest, BundleGivesItsBinaryIdentifierAndVersions) {
    auto dsym = CRKdSYM::dSYMWithURL(fixture("uses_lib.dSYM"));
    ASSERT_TRUE(dsym);
    EXPECT_EQ(dsym->bundleIdentifier(), "uses_lib");  // "com.apple.xcode.dsym." removed
    EXPECT_EQ(dsym->bundleVersion(), "1");
    EXPECT_EQ(dsym->shortBundleVersion(), "1.0");
    ASSERT_TRUE(dsym->binary());
    EXPECT_EQ(dsym->executablePath(), fixture("uses_lib.dSYM/Contents/Resources/DWARF/uses_lib"));
    std::vector<std::string> uuids;
    dsym->enumerateUUIDs([&](const std::string& u, const std::string&) { uuids.push_back(u); });
    EXPECT_EQ(uuids, (std::vector<std::string>{otoolUuid("uses_lib")}));

    testsupport::ScratchDirectory dir;
    dir.write("NoDwarf.dSYM/Contents/Info.plist",
              slurp(fixture("uses_lib.dSYM/Contents/Info.plist")));
    // Three broken bundles: one with an Info.plist but no DWARF folder, one with an empty DWARF
    // folder, and one that does not exist; none gives a dSYM.
    std::filesystem::create_directories(dir.sub("Empty.dSYM/Contents/Resources/DWARF"));
    dir.write("Junk.dSYM/Contents/Resources/DWARF/junk", "not a binary");
    EXPECT_FALSE(CRKdSYM::dSYMWithURL(dir.sub("NoDwarf.dSYM")));
    EXPECT_FALSE(CRKdSYM::dSYMWithURL(dir.sub("Empty.dSYM")));
    EXPECT_FALSE(CRKdSYM::dSYMWithURL(dir.sub("Missing.dSYM")));
    auto junk = CRKdSYM::dSYMWithURL(dir.sub("Junk.dSYM"));
    ASSERT_TRUE(junk);  // a binary that is not Mach-O still opens: one slice without UUID
    EXPECT_FALSE(junk->bundleIdentifier());
    auto tooSmall = dir.write("Tiny.dSYM/Contents/Resources/DWARF/tiny", "x");
    auto tiny = CRKdSYM::dSYMWithURL(dir.sub("Tiny.dSYM"));
    ASSERT_TRUE(tiny);
    EXPECT_FALSE(tiny->binary());
    EXPECT_FALSE(tiny->executablePath());
}

// A FIFO in the DWARF folder must not stall the reader: opening one for reading waits for a
// writer. Should the reader wait anyway, the test opens the writing end itself to free it.
TEST(DSYMTest, FifoInPlaceOfTheBinaryIsRefusedWithoutWaiting) {
    testsupport::ScratchDirectory dir;
    std::filesystem::create_directories(dir.sub("Fifo.dSYM/Contents/Resources/DWARF"));
    const std::string fifo = dir.sub("Fifo.dSYM/Contents/Resources/DWARF/Fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testsupport::ConsoleCapture console;
    std::promise<std::shared_ptr<CRKdSYM>> read;
    auto result = read.get_future();
    std::thread reader([&] { read.set_value(CRKdSYM::dSYMWithURL(dir.sub("Fifo.dSYM"))); });
    const bool finished = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // Opening a FIFO's writing end without blocking succeeds only while a reader is waiting,
        // which unblocks that reader; if no reader waits, the open fails and nothing is closed.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    // The thread is joined before any assertion, so a failure never leaves it running against the
    // promise.
    reader.join();
    ASSERT_TRUE(finished) << "the reader waited on the FIFO";
    auto dsym = result.get();
    ASSERT_TRUE(dsym);
    EXPECT_FALSE(dsym->binary());
    // The refusal must be logged, with the reason that the path is not a regular file.
    EXPECT_TRUE(console.contains("not a regular file"));
}

// Hostile variations of a real executable: each is refused with a log line, read only within
// its bytes, and never looped on.
TEST(MachOHostileTest, DamagedHeadersAndCommandsAreRefusedWithALogLine) {
    const auto thin = bytesOf(fixture("x86_64"));
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* logged;
    } cases[] = {
        {"command size 0", [](auto& b) { put32(b, 32 + 4, 0); }, "has size 0"},
        {"command size past the commands", [](auto& b) { put32(b, 32 + 4, 0x7fffffff); },
         "has size"},
        {"count beyond the commands", [](auto& b) { put32(b, 16, 0xffffffff); },
         "runs past the load commands"},
        {"commands beyond the file", [](auto& b) { put32(b, 20, 0xfffffff0); },
         "run past the slice"},
        {"byte-swapped header", [](auto& b) { put32(b, 0, 0xcffaedfe); }, "byte-swapped"},
        {"truncated header", [](auto& b) { b.resize(20); }, "header truncated"},
    };
    for (const auto& c : cases) {
        // Each case damages a fresh copy of the intact file, so only one fault is present at a
        // time.
        auto bytes = thin;
        c.damage(bytes);
        testsupport::ConsoleCapture console;
        auto slices = slicesOf(bytes);
        ASSERT_EQ(slices.size(), 1u) << c.what;
        int commands = 0;
        EXPECT_FALSE(CRKMachOSliceInit(&slices[0], [&](auto, auto, auto) { ++commands; }))
            << c.what;
        // Fewer than 20 callbacks shows the walk stopped instead of looping on a zero-sized or
        // repeating command.
        EXPECT_LT(commands, 20) << c.what;
        EXPECT_TRUE(console.contains(c.logged)) << c.what;
    }
}

TEST(MachOHostileTest, DamagedFatHeadersAreRefusedEntryByEntry) {
    const auto fat = bytesOf(fixture("fat"));
    {
        auto bytes = fat;
        // 0x10000000 entries of 20 bytes each would need far more bytes than the fixture has, so
        // the header is refused before any entry is read.
        putBig32(bytes, 4, 0x10000000);  // more entries than the file holds
        testsupport::ConsoleCapture console;
        EXPECT_TRUE(slicesOf(bytes).empty());
        EXPECT_TRUE(console.contains("architectures beyond the file"));
    }
    {
        auto bytes = fat;
        // 8 + 8 is the first entry's offset field and 8 + 20 + 12 the second entry's size field;
        // each entry is refused on its own and logged, giving exactly two lines.
        putBig32(bytes, 8 + 8, static_cast<std::uint32_t>(bytes.size()));  // first slice at the end
        putBig32(bytes, 8 + 20 + 12, 0xfffffff0);  // second slice far too long
        testsupport::ConsoleCapture console;
        EXPECT_TRUE(slicesOf(bytes).empty());
        EXPECT_EQ(console.lines().size(), 2u);
    }
    {
        auto bytes = fat;
        // A header claiming zero architectures gives no slices.
        putBig32(bytes, 4, 0);
        EXPECT_TRUE(slicesOf(bytes).empty());
    }
}

TEST(MachOHostileTest, EveryTruncationOfRealFilesIsReadWithinBounds) {
    testsupport::ConsoleCapture quiet;
    for (const char* name : {"x86_64", "fat", "uses_lib", "main_i386.o"}) {
        const auto whole = bytesOf(fixture(name));
        // Every prefix from empty up to the first 4160 bytes is tried, covering every header and
        // command cut short.
        const size_t limit = std::min<size_t>(whole.size(), 4096 + 64);
        for (size_t n = 0; n <= limit; ++n) {
            // An exact-size copy: any read past n is a read past the allocation.
            std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));
            CRKMachOEnumerateSlices(prefix.data(), prefix.size(), [&](const CRKMachOSliceInfo& s) {
                CRKMachOSliceInfo walk = s;
                CRKMachOSliceInit(
                    &walk, [&](std::uint32_t type, std::uint32_t size, const std::uint8_t* cmd) {
                        // Every command handed to the callback must end within the truncated copy.
                        ASSERT_LE(cmd + size, prefix.data() + prefix.size());
                        CRKMachOUUIDFromCommand(cmd, size);
                        CRKMachODylibNameFromCommand(cmd, size);
                        CRKMachOSegmentFromCommand(cmd, size);
                        CRKMachOMinimumOSFromCommand(cmd, size);
                        (void)type;
                    });
                const std::uint8_t* section = nullptr;
                if (CRKMachOSectionAddress(s, "__DATA", "__orvane", &section)) {
                    // The marker is 14 characters plus its terminator, so the section's first 15
                    // bytes must lie inside the copy.
                    ASSERT_LE(section + 15, prefix.data() + prefix.size());
                }
            });
        }
    }
}

TEST(MachOCommandTest, DecodersRefuseCommandsTooShortForTheirFields) {
    // A 32-byte load-dylib command whose name offset is 24, leaving the name four bytes at 24 to
    // 28.
    std::vector<std::uint8_t> dylib(32, 0);
    put32(dylib, 0, kCRKLoadCommandLoadDylib);
    put32(dylib, 4, 32);
    put32(dylib, 8, 24);
    std::memcpy(&dylib[24], "libz", 4);  // no terminator inside the command
    // With the command cut to 28 bytes, "libz" fills it to the end with no terminator, so no name
    // is returned; once byte 28 is zero and the size is 32, the name reads.
    EXPECT_EQ(CRKMachODylibNameFromCommand(dylib.data(), 28), nullptr);
    dylib[28] = 0;
    EXPECT_STREQ(CRKMachODylibNameFromCommand(dylib.data(), 32), "libz");
    put32(dylib, 8, 40);  // name offset past the command
    EXPECT_EQ(CRKMachODylibNameFromCommand(dylib.data(), 32), nullptr);
    // A UUID command needs 8 header bytes plus 16 UUID bytes, so 23 is one short.
    EXPECT_EQ(CRKMachOUUIDFromCommand(dylib.data(), 23), nullptr);
    // The version command needs 16 bytes, two 4-byte words after the 8-byte header, so 15 gives
    // the empty version.
    EXPECT_EQ(CRKMachOMinimumOSFromCommand(dylib.data(), 15), (CRKMachOVersion{}));
    // The tested value is the word at offset 16, so the command must be at least 20 bytes long; at
    // 19 it is refused, at 20 with value 1 it is accepted.
    EXPECT_FALSE(CRKMachOCommandHasValue(dylib.data(), 19));
    put32(dylib, 16, 1);
    EXPECT_TRUE(CRKMachOCommandHasValue(dylib.data(), 20));
    // A load-dylib command is not a segment, so decoding it as one gives size 0.
    EXPECT_EQ(CRKMachOSegmentFromCommand(dylib.data(), 32).size, 0u);  // not a segment
}

TEST(ElfExecutableTest, RunningExecutableGivesArchitectureAndBuildId) {
    testsupport::ConsoleCapture console;
    // Reads this test process's own ELF executable, so the expected values come from the running
    // build.
    auto info = CRKElfReadRunningExecutable();
    ASSERT_TRUE(info);
    // Linkers put an 8-aligned .note.gnu.property area before the build-id; a well-formed
    // executable reads without a single refusal.
    EXPECT_FALSE(console.contains("ELF refused"));
#if defined(__x86_64__)
    EXPECT_EQ(info->architecture, "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(info->architecture, "arm64");
#endif
    ASSERT_FALSE(info->buildId.empty());
    // The UUID is the build-id's first 16 bytes, zero-filled when the build-id is shorter (lld
    // writes 8 bytes by default, GNU ld 20).
    std::string uuidBytes(16, '\0');
    std::memcpy(uuidBytes.data(), info->buildId.data(), std::min<size_t>(16, info->buildId.size()));
    EXPECT_EQ(info->uuidString(), HSTHexStringFromData(uuidBytes));
    // The build-id llvm-readobj reports for the same file.
    std::string command = std::string(ORVANE_READOBJ) + " --notes /proc/" +
                          std::to_string(::getpid()) + "/exe 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Build ID: ([0-9a-f]+)")));
    EXPECT_EQ(HSTHexStringFromData(std::string_view(
                  reinterpret_cast<const char*>(info->buildId.data()), info->buildId.size())),
              m[1].str());

    // On an ELF host the running slice takes its UUID and architecture from the same ELF reading.
    auto slice = CRKMachOSlice::runningSlice();
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->uuid(), info->uuidString());
    EXPECT_EQ(slice->architectureName(), info->architecture);
}

TEST(ElfExecutableTest, DamagedElfFilesAreRefusedOrReadWithinBounds) {
    testsupport::ConsoleCapture console;
    EXPECT_FALSE(CRKElfReadImage(nullptr, 0));
    const std::string notElf(64, 'x');
    EXPECT_FALSE(CRKElfReadImage(reinterpret_cast<const std::uint8_t*>(notElf.data()), 64));
    EXPECT_TRUE(console.contains("not an ELF file"));
    const std::string self = slurp("/proc/self/exe");
    const size_t limit = std::min<size_t>(self.size(), 8192);
    // Prefixes grow by 7 bytes up to 8192, cutting the header and program headers at many
    // different points; no prefix may yield a build-id longer than 64 bytes.
    for (size_t n = 0; n <= limit; n += 7) {
        std::vector<std::uint8_t> prefix(self.begin(), self.begin() + static_cast<long>(n));
        auto info = CRKElfReadImage(prefix.data(), prefix.size());
        if (info && !info->buildId.empty()) {
            EXPECT_LE(info->buildId.size(), 64u);
        }
    }
    // Program headers said to lie beyond the file.
    std::vector<std::uint8_t> bytes(self.begin(), self.begin() + 64);
    // Offset 32 holds the program-header offset; 1 shifted 40 places is far past the 64-byte copy,
    // so the headers are refused but the image still reads with an empty build-id.
    std::uint64_t far = 1ull << 40;
    std::memcpy(&bytes[32], &far, 8);
    console.clear();
    auto info = CRKElfReadImage(bytes.data(), bytes.size());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->buildId.empty());
    EXPECT_TRUE(console.contains("program headers lie outside the file"));
}

TEST(ElfExecutableTest, NoteAreaWithAnUnalignedEndIsNotReadPastTheFile) {
    // One note (empty name, one-byte descriptor) fills a 13-byte area that ends the file, and
    // the file ends on an unreadable page: rounding past the area's end must stop the walk.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Two pages, the second made unreadable below, so any read past the first page's end faults at
    // once.
    void* map =
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(map);
    ASSERT_EQ(::mprotect(bytes + page, page, PROT_NONE), 0);
    const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(bytes, ident, sizeof ident);
    auto put = [&](size_t at, auto v) { std::memcpy(bytes + at, &v, sizeof v); };
    put(18, std::uint16_t{62});  // x86-64
    put(32, std::uint64_t{64});  // program headers right after the header
    put(54, std::uint16_t{56});  // program header size
    put(56, std::uint16_t{1});   // one program header
    put(64, std::uint32_t{4});   // PT_NOTE
    // The program header's file offset, file size and alignment: the note area is the last 13
    // bytes of the first page, aligned to 4.
    put(64 + 8, std::uint64_t{page - 13});
    put(64 + 32, std::uint64_t{13});
    put(64 + 48, std::uint64_t{4});
    // 12 header bytes plus a 1-byte descriptor give 13; rounding the descriptor up to 4 would move
    // the walk to 3 bytes past the page end, onto the unreadable page.
    put(page - 13, std::uint32_t{0});  // name size
    put(page - 9, std::uint32_t{1});   // descriptor size
    put(page - 5, std::uint32_t{3});   // NT_GNU_BUILD_ID, but with no "GNU" name
    // Only the first page is passed as the file, so the protected page lies just past its end.
    auto info = CRKElfReadImage(bytes, page);
    ASSERT_TRUE(info);
    // With no name, the note is not taken as a build-id.
    EXPECT_TRUE(info->buildId.empty());
    ::munmap(map, 2 * page);
}

}  // namespace
