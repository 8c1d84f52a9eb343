// The loaded-object list: build-ids found in note areas, including hostile ones, without reading
// a byte outside the area.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/os/LoadedObjects.h"
#include "tests/kits/crash/images/CrashTimeContext.h"

namespace {

// Bytes placed at the very end of a readable page, before a page that cannot be touched: a read
// one byte too far faults.
class AtPageEnd {
public:
    // Maps two pages and makes the second inaccessible, so any read past the copied bytes faults.
    explicit AtPageEnd(const std::vector<std::uint8_t>& bytes) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        memory_ = static_cast<std::uint8_t*>(
            ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(memory_ + page_, page_, PROT_NONE);
        // The bytes end exactly at the first page's end: for 36 bytes and 4096-byte pages, start_
        // is memory_ + 4060.
        start_ = memory_ + page_ - bytes.size();
        // An empty area has no data pointer, which memcpy may not be given.
        std::copy(bytes.begin(), bytes.end(), start_);
    }
    // One call unmaps both pages, the guard page included.
    ~AtPageEnd() { ::munmap(memory_, 2 * page_); }
    const std::uint8_t* data() const { return start_; }

private:
    std::uint8_t* memory_;
    std::uint8_t* start_;
    std::size_t page_;
};

// Appends value little-endian, so 0x01020304 becomes 04 03 02 01.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One note: header, name padded to 4, descriptor padded to alignment.
std::vector<std::uint8_t> note(std::uint32_t type, const std::string& name,
                               const std::vector<std::uint8_t>& descriptor,
                               std::size_t alignment = 4, std::uint32_t claimedNameSize = 0,
                               std::uint32_t claimedDescriptorSize = 0) {
    std::vector<std::uint8_t> out;
    // A claimed size of 0 means the real size is written: the name plus its terminating zero, so
    // "GNU" gives 4. A nonzero claim is written as given while the real bytes stay, which lets
    // cases lie about sizes.
    put32(out, claimedNameSize ? claimedNameSize : static_cast<std::uint32_t>(name.size() + 1));
    put32(out, claimedDescriptorSize ? claimedDescriptorSize
                                     : static_cast<std::uint32_t>(descriptor.size()));
    put32(out, type);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    while (out.size() % alignment) out.push_back(0);
    out.insert(out.end(), descriptor.begin(), descriptor.end());
    while (out.size() % alignment) out.push_back(0);
    return out;
}

// a is taken by value so the left operand can be extended and returned as the concatenation.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LoadedObjectsTest, FindsTheGnuBuildIdAndRefusesNotesThatOverrunTheirArea) {
    const std::vector<std::uint8_t> id{0xde, 0xad, 0xbe, 0xef, 1,  2,  3,  4,  5,  6,
                                       7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
    const std::vector<std::uint8_t> property(16, 0xaa);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> notes;
        std::size_t alignment;
        std::vector<std::uint8_t> expected;
    };
    // 36 bytes: 12 of header, 4 of "GNU\0" and 20 of id.
    const std::vector<std::uint8_t> whole = note(3, "GNU", id);
    // Only a type-3 note named GNU yields an id, and every malformed case expects an empty result.
    // "A header cut short" keeps 10 of the 12 header bytes, and the descriptor case drops the last
    // byte.
    const Case cases[] = {
        {"a lone build-id", whole, 4, id},
        {"after another note", note(1, "GNU", {1, 2, 3, 4}) + whole, 4, id},
        {"after an 8-aligned property note", note(5, "GNU", property, 8) + note(3, "GNU", id, 8), 8,
         id},
        {"a build-id note of another vendor", note(3, "XYZ", id), 4, {}},
        {"a descriptor claimed past the end", note(3, "GNU", id, 4, 0, 0x1000), 4, {}},
        {"a name size that wraps when padded", note(3, "GNU", id, 4, 0xffffffffu), 4, {}},
        {"a header cut short", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 10), 4, {}},
        {"the descriptor cut short",
         std::vector<std::uint8_t>(whole.begin(), whole.end() - 1),
         4,
         {}},
        {"no notes", {}, 4, {}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh guarded area, so reading one byte past the notes crashes the test
        // instead of passing quietly.
        AtPageEnd area(c.notes);
        EXPECT_EQ(platform::gnuBuildIdFromNotes(area.data(), c.notes.size(), c.alignment),
                  c.expected)
            << c.what;
    }
    // A null area with a nonzero size must also yield no id.
    EXPECT_TRUE(platform::gnuBuildIdFromNotes(nullptr, 16, 4).empty());
}

TEST(LoadedObjectsTest, CountersMoveWithALoadAndTheListMatchesReadelf) {
    const platform::LoaderCounters before = platform::loaderCounters();
    platform::LoaderCounters listed;
    const auto objects = platform::loadedObjects(&listed);
    // Listing reports the counters it saw, and matching before means nothing was loaded or
    // unloaded in between.
    EXPECT_EQ(listed, before);
    ASSERT_FALSE(objects.empty());
    EXPECT_TRUE(objects.front().mainExecutable);
    for (const auto& object : objects) {
        if (object.path.empty() || object.path[0] != '/') continue;  // the vDSO has no file
        const std::string expected = imagestest::readelfUUID(object.path);
        std::string digits;
        // At most 16 bytes print as 32 digits, then padding brings the string to readelfUUID's
        // form. An object without a build-id stays empty, matching readelfUUID's result when there
        // is no match.
        for (std::size_t i = 0; i < object.buildId.size() && i < 16; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", object.buildId[i]);
            digits += pair;
        }
        if (!digits.empty()) digits.resize(32, '0');
        EXPECT_EQ(digits, expected) << object.path;
        EXPECT_NE(object.ehFrameHeader, 0u) << object.path;
    }

    void* library = ::dlopen(ORVANE_IMAGES_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const platform::LoaderCounters loaded = platform::loaderCounters();
    EXPECT_GT(loaded.adds, before.adds);

    // The library's size is the extent of its loadable segments as readelf lists them: from the
    // lowest address to the end of the highest segment in memory (its zero-filled tail included).
    std::uint64_t low = UINT64_MAX, high = 0;
    const std::string segments =
        imagestest::commandOutput(std::string("readelf -lW '") + ORVANE_IMAGES_TEST_LIBRARY + "'");
    // A readelf -lW LOAD line lists offset, virtual address, physical address, file size and
    // memory size; the groups capture the virtual address and the memory size.
    static const std::regex load(
        R"(\n\s+LOAD\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x([0-9a-f]+))");
    for (auto it = std::sregex_iterator(segments.begin(), segments.end(), load);
         it != std::sregex_iterator(); ++it) {
        const std::uint64_t address = std::stoull((*it)[1].str(), nullptr, 16);
        const std::uint64_t memorySize = std::stoull((*it)[2].str(), nullptr, 16);
        low = std::min(low, address);
        // For example, segments at 0x0 of size 0x500 and at 0x1e00 of size 0x230 give low 0 and
        // high 0x2030, so the expected size is 0x2030.
        high = std::max(high, address + memorySize);
    }
    // With no LOAD lines, low stays UINT64_MAX and the test stops here.
    ASSERT_LT(low, high) << segments;
    bool seen = false;
    for (const auto& object : platform::loadedObjects()) {
        // Objects are matched by the exact path string given to dlopen.
        if (object.path != ORVANE_IMAGES_TEST_LIBRARY) continue;
        seen = true;
        EXPECT_EQ(object.size, high - low);
        EXPECT_FALSE(object.mainExecutable);
        // The base must point at the mapped ELF header, so memory there starts with the ELF magic.
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(object.base),
                              "\x7f"
                              "ELF",
                              4),
                  0);
    }
    EXPECT_TRUE(seen);
    ::dlclose(library);
    // Unloading must raise the sub counter above its value after the load.
    EXPECT_GT(platform::loaderCounters().subs, loaded.subs);
}

}  // namespace
