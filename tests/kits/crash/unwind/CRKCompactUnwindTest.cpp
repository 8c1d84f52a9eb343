// Compact unwind against a dylib ld64.lld linked (its encodings checked against llvm-objdump's
// reading of the same section), and against hand-made __unwind_info tables: every page kind and
// encoding mode, including those the linker does not write (regular pages, DWARF-mode entries), the
// edges of the index, and tables whose offsets point past the section. The section lies at the end
// of its readable range, with an unreadable page after it, so a read past what it may read faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kits/crash/capture/CRKCompactUnwind.h"
#include "kits/crash/capture/CRKUnwind.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

constexpr std::size_t kPage = 4096;

// The image: page 0 holds __unwind_info and __eh_frame, page 1 cannot be read, pages 2 to 4 are
// the functions (never run; the indirect one's stack-size immediate is read) and page 5 is the
// stack.
class Image {
public:
    Image() {
        memory_ = static_cast<std::uint8_t*>(
            ::mmap(nullptr, 6 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(memory_ + kPage, kPage, PROT_NONE);
    }
    ~Image() { ::munmap(memory_, 6 * kPage); }
    std::uint64_t load() const { return reinterpret_cast<std::uint64_t>(memory_); }
    std::uint8_t* at(std::size_t offset) { return memory_ + offset; }
    std::uint64_t* stackWord(std::size_t index) {
        return reinterpret_cast<std::uint64_t*>(memory_ + 5 * kPage) + index;
    }
    std::uint64_t stackAddress(std::size_t index) {
        return reinterpret_cast<std::uint64_t>(stackWord(index));
    }

private:
    std::uint8_t* memory_;
};

void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes = 4) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Encodings of the table.
constexpr std::uint32_t kFrame = 0x01000000;
// Frameless, six words of stack, four saved registers rbx r12 r14 rbp (permutation 5).
constexpr std::uint32_t kFramelessFour = 0x02000000 | (6u << 16) | (4u << 10) | 5u;
// Frameless indirect: the stack size is the immediate at function + 4, plus one word; rbp saved
// (one register, permutation 5).
constexpr std::uint32_t kFramelessIndirect = 0x03000000 | (4u << 16) | (1u << 13) | (1u << 10) | 5u;
constexpr std::uint32_t kIndirectImmediate = 0x100;
constexpr std::uint32_t kEhFrameAt = 0x800;
constexpr std::uint32_t kFdeOffset = 0x40;  // from __eh_frame
constexpr std::uint32_t kDwarf = 0x04000000 | kFdeOffset;

// Function offsets from the load address. Page A (compressed) covers [0x2000, 0x3000), page B
// (regular) [0x3000, 0x4000).
constexpr std::uint32_t kA = 0x2000, kB = 0x3000, kEnd = 0x4000;

struct Layout {
    std::uint32_t version = 1;
    std::uint32_t indexCount = 3;
    std::uint32_t indexOffsetShift = 0;      // pushes the index elsewhere
    std::uint32_t pageAOffsetShift = 0;      // pushes page A elsewhere
    std::uint16_t pageAEntryCountExtra = 0;  // claims more entries than page A has
};

constexpr std::size_t kSectionAt = 0x100;

// Writes __unwind_info so that it ends exactly at the end of page 0, and __eh_frame before it.
std::uint64_t writeSection(Image& image, const Layout& l) {
    std::vector<std::uint8_t> s;
    const std::uint32_t common[] = {kFrame, kFramelessFour, 0};
    const std::uint32_t commonAt = 28, indexAt = commonAt + 12;
    put(s, l.version);
    put(s, commonAt);
    put(s, 3);
    put(s, indexAt);  // personalities: none
    put(s, 0);
    put(s, indexAt + l.indexOffsetShift);
    put(s, l.indexCount);
    for (std::uint32_t e : common) put(s, e);
    const std::uint32_t pageAAt = indexAt + 3 * 12;
    const std::uint32_t pageASize = 12 + 6 * 4 + 2 * 4;
    const std::uint32_t pageBAt = pageAAt + pageASize;
    const std::uint32_t pageBSize = 8 + 2 * 8;
    // First level: A, B and the sentinel that closes B.
    put(s, kA), put(s, pageAAt + l.pageAOffsetShift), put(s, 0);
    put(s, kB), put(s, pageBAt), put(s, 0);
    put(s, kEnd), put(s, 0), put(s, 0);
    // Page A, compressed: entries (offset from kA, encoding index), then its own encodings.
    put(s, 3);
    put(s, 12, 2), put(s, 6u + l.pageAEntryCountExtra, 2), put(s, 12 + 6 * 4, 2), put(s, 2, 2);
    const std::uint32_t entries[][2] = {{0x010, 0}, {0x100, 1}, {0x200, 3},
                                        {0x300, 4}, {0x380, 2}, {0x400, 0}};
    for (const auto& e : entries) put(s, e[0] | (e[1] << 24));
    put(s, kFramelessIndirect), put(s, kDwarf);
    // Page B, regular.
    put(s, 2);
    put(s, 8, 2), put(s, 2, 2);
    put(s, kB + 0x10), put(s, kFrame), put(s, kB + 0x100), put(s, kFrame);
    EXPECT_EQ(s.size(), pageBAt + pageBSize);
    const std::size_t at = kPage - s.size();
    std::memcpy(image.at(at), s.data(), s.size());
    return image.load() + at;
}

// __eh_frame: a CIE (absolute 8-byte pointers, "zR") and at kFdeOffset an FDE for the function
// at kA + 0x300 whose frame is CFA = rsp + 16 with rbp at CFA - 16.
void writeEhFrame(Image& image) {
    std::vector<std::uint8_t> cie{1,    'z',  'R',  0,    1,    0x78, 16,   1,
                                  0x04, 0x0c, 0x07, 0x10, 0x90, 0x01, 0x86, 0x02};
    std::vector<std::uint8_t> out;
    put(out, static_cast<std::uint32_t>(cie.size() + 4));
    put(out, 0);
    out.insert(out.end(), cie.begin(), cie.end());
    out.resize(kFdeOffset, 0);
    std::vector<std::uint8_t> fde;
    put(fde, kFdeOffset + 4);  // back to the CIE
    const std::uint64_t begin = image.load() + kA + 0x300;
    put(fde, static_cast<std::uint32_t>(begin)), put(fde, static_cast<std::uint32_t>(begin >> 32));
    put(fde, 0x80), put(fde, 0);
    fde.push_back(0);  // no augmentation data
    put(out, static_cast<std::uint32_t>(fde.size()));
    out.insert(out.end(), fde.begin(), fde.end());
    std::memcpy(image.at(kEhFrameAt), out.data(), out.size());
}

constexpr std::uint64_t kReturn = 0x7000'4321;
constexpr std::uint64_t kSavedRbp = 0x5000'0001;

struct Outcome {
    bool stepped;
    CRKThreadState registers;
};

Outcome step(Image& image, const Layout& layout, std::uint64_t pc, const CRKThreadState& state) {
    const std::uint64_t section = writeSection(image, layout);
    writeEhFrame(image);
    std::uint32_t immediate = kIndirectImmediate;
    std::memcpy(image.at(kA + 0x200 + 4), &immediate, 4);
    CRKUnwindCursor cursor;
    Outcome outcome{};
    crashtest::expectNoHeapUse([&] {
        CRKUnwindInit(&cursor, &state);
        CRKCompactUnwindContext context;
        outcome.stepped = CRKCompactUnwindInit(&context, section, image.load() + kEhFrameAt,
                                               image.load(), image.load(), image.load() + kPage) &&
                          CRKCompactUnwindLookupAndCompute(&context, &cursor, pc);
    });
    outcome.registers = cursor.registers;
    return outcome;
}

TEST(CRKCompactUnwindTest, EachModeRestoresTheCallerFromItsFrame) {
    struct Case {
        const char* what;
        std::uint32_t function;            // offset of the PC from the load address
        std::vector<std::uint64_t> stack;  // from the stack pointer up
        std::size_t framePointerAt;        // word of rbp (its frame: saved rbp, return)
        bool stepped;
        std::uint64_t spAdvance;  // bytes the stack pointer moves up
        bool rbpRestored;
    };
    const Case cases[] = {
        {"a frame-pointer frame", kA + 0x20, {}, 8, true, 0, true},
        {"frameless, four saved registers of which only rbp is restored",
         kA + 0x110,
         {0, 0xb1, 0xc2, 0xd4, kSavedRbp, kReturn},
         0,
         true,
         48,
         true},
        {"frameless with the stack size read from the code",
         kA + 0x210,
         {},
         0,
         true,
         kIndirectImmediate + 8,
         true},
        {"DWARF mode hands over to the FDE", kA + 0x310, {kSavedRbp, kReturn}, 0, true, 16, true},
        {"an entry without unwind information", kA + 0x390, {}, 8, false, 0, false},
        {"the last function of a page reaches the next first-level entry",
         kB - 0x10,
         {},
         8,
         true,
         0,
         true},
        {"a PC before the page's first function", kA + 0x08, {}, 8, false, 0, false},
        {"a regular page is refused", kB + 0x20, {}, 8, false, 0, false},
        {"a PC past the index's sentinel", kEnd + 0x10, {}, 8, false, 0, false},
    };
    for (const Case& c : cases) {
        Image image;
        for (std::size_t i = 0; i < c.stack.size(); ++i) *image.stackWord(i) = c.stack[i];
        if (c.function == kA + 0x210) {
            *image.stackWord(kIndirectImmediate / 8 - 1) = kSavedRbp;
            *image.stackWord(kIndirectImmediate / 8) = kReturn;
        }
        // A frame-pointer frame at word 8: saved rbp above it, then the return address.
        const std::uint64_t rbp = image.stackAddress(8);
        *image.stackWord(8) = image.stackAddress(40);
        *image.stackWord(9) = kReturn;
        CRKThreadState state{};
        state.rip = image.load() + c.function;
        state.rsp = image.stackAddress(0);
        state.rbp = rbp;
        state.rbx = 0xbbbb;
        const Outcome o = step(image, Layout{}, state.rip, state);
        EXPECT_EQ(o.stepped, c.stepped) << c.what;
        if (!c.stepped) {
            EXPECT_EQ(o.registers.rip, state.rip) << c.what;
            continue;
        }
        EXPECT_EQ(o.registers.rip, kReturn) << c.what;
        if (c.framePointerAt != 0) {
            EXPECT_EQ(o.registers.rsp, rbp + 16) << c.what;
            EXPECT_EQ(o.registers.rbp, image.stackAddress(40)) << c.what;
        } else {
            EXPECT_EQ(o.registers.rsp, state.rsp + c.spAdvance) << c.what;
            EXPECT_EQ(o.registers.rbp, kSavedRbp) << c.what;
        }
        EXPECT_EQ(o.registers.rbx, 0xbbbbu) << c.what << ": only rbp is restored";
    }
}

TEST(CRKCompactUnwindTest, HostileOrMalformedTablesAreRefusedWithoutReadingPastThem) {
    struct Case {
        const char* what;
        Layout layout;
        std::uint32_t function = kA + 0x20;
    };
    auto with = [](auto change) {
        Layout l;
        change(l);
        return l;
    };
    const Case cases[] = {
        {"an index with a single entry", with([](Layout& l) { l.indexCount = 1; })},
        {"an index past the section", with([](Layout& l) { l.indexOffsetShift = 0x1000; })},
        // The scan goes on past the sentinel for a PC no entry holds.
        {"an index count past the section", with([](Layout& l) { l.indexCount = 0x100000; }),
         kEnd + 0x10},
        {"a page past the section", with([](Layout& l) { l.pageAOffsetShift = 0x10000; })},
        {"a page claiming more entries than the section holds",
         with([](Layout& l) { l.pageAEntryCountExtra = 0x4000; })},
    };
    for (const Case& c : cases) {
        Image image;
        CRKThreadState state{};
        state.rip = image.load() + c.function;
        state.rsp = image.stackAddress(0);
        state.rbp = image.stackAddress(8);
        const Outcome o = step(image, c.layout, state.rip, state);
        EXPECT_FALSE(o.stepped) << c.what;
        EXPECT_EQ(o.registers.rip, state.rip) << c.what;
    }
    // A header of another version is refused at once.
    Image image;
    const Outcome o = step(image, with([](Layout& l) { l.version = 2; }), image.load() + kA + 0x20,
                           CRKThreadState{});
    EXPECT_FALSE(o.stepped);
}

TEST(CRKCompactUnwindTest, EncodingsOutsideTheKnownModesAndCountsAreRefused) {
    Image image;
    *image.stackWord(0) = kReturn;
    CRKThreadState state{};
    state.rip = image.load() + kA + 0x20;
    state.rsp = image.stackAddress(0);
    const std::uint32_t refused[] = {
        0x00000000,                            // mode 0
        0x05000000,                            // mode 5
        0x0F000000,                            // mode 15
        0x02000000 | (1u << 16) | (7u << 10),  // seven saved registers
    };
    for (std::uint32_t encoding : refused) {
        CRKUnwindCursor cursor;
        CRKUnwindInit(&cursor, &state);
        CRKCompactUnwindContext context{};
        const CRKCompactUnwindEntry entry{encoding, state.rip, state.rip + 16};
        EXPECT_FALSE(CRKCompactUnwindComputeRegisters(&context, &entry, &cursor)) << encoding;
        EXPECT_EQ(cursor.registers.rip, state.rip);
    }
    // The permutation of rbx r12 r14 rbp decodes to those registers in that order.
    std::uint32_t digits[6], registers[6] = {};
    ASSERT_TRUE(CRKCompactUnwindDecompressPermutation(kFramelessFour, digits));
    ASSERT_TRUE(CRKCompactUnwindRemapRegisters(kFramelessFour, digits, registers));
    EXPECT_EQ(std::vector<std::uint32_t>(registers, registers + 4),
              (std::vector<std::uint32_t>{1, 2, 4, 6}));
}

#ifdef ORVANE_MACHO_FIXTURE_DIR

// The dylib mapped as the loader would map its __TEXT segment: the file's first byte at the load
// address, sections at their file offsets.
struct MappedDylib {
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    std::uint64_t textAddress = 0;  // __TEXT's vmaddr
    std::uint64_t unwindInfo = 0, ehFrame = 0;
    ~MappedDylib() {
        if (base) ::munmap(base, size);
    }
};

template <class T>
T field(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

bool mapDylib(const std::string& path, MappedDylib* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    ::fstat(fd, &st);
    out->size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, out->size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    out->base = static_cast<std::uint8_t*>(mapped);
    const std::uint8_t* header = out->base;
    if (field<std::uint32_t>(header) != 0xfeedfacf) return false;
    const std::uint32_t commands = field<std::uint32_t>(header + 16);
    std::size_t at = 32;
    for (std::uint32_t i = 0; i < commands; ++i) {
        const std::uint32_t command = field<std::uint32_t>(header + at);
        const std::uint32_t commandSize = field<std::uint32_t>(header + at + 4);
        if (command == 0x19 && std::string(reinterpret_cast<const char*>(header + at + 8)) ==
                                   "__TEXT") {  // LC_SEGMENT_64
            out->textAddress = field<std::uint64_t>(header + at + 24);
            const std::uint32_t sections = field<std::uint32_t>(header + at + 64);
            for (std::uint32_t j = 0; j < sections; ++j) {
                const std::uint8_t* section = header + at + 72 + j * 80;
                const std::string name(reinterpret_cast<const char*>(section),
                                       strnlen(reinterpret_cast<const char*>(section), 16));
                const std::uint32_t offset = field<std::uint32_t>(section + 48);
                if (name == "__unwind_info") out->unwindInfo = offset;
                if (name == "__eh_frame") out->ehFrame = offset;
            }
        }
        at += commandSize;
    }
    return out->unwindInfo != 0;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CRKCompactUnwindTest, FindsTheLinkersEncodingOfEveryFunction) {
    const std::string dylib = std::string(ORVANE_MACHO_FIXTURE_DIR) + "/libunwindfixture.dylib";
    MappedDylib image;
    ASSERT_TRUE(mapDylib(dylib, &image)) << dylib;
    // llvm-objdump's second-level entries: function offset -> encoding.
    std::map<std::uint64_t, std::uint32_t> encodings;
    const std::string listing = readText(dylib + ".unwind");
    static const std::regex entry(
        R"(function offset=0x([0-9a-f]+), encoding(\[[0-9]+\])?=0x([0-9a-f]+))");
    for (std::sregex_iterator it(listing.begin(), listing.end(), entry), end; it != end; ++it) {
        encodings[std::stoull((*it)[1].str(), nullptr, 16)] =
            static_cast<std::uint32_t>(std::stoul((*it)[3].str(), nullptr, 16));
    }
    ASSERT_GE(encodings.size(), 4u) << listing;
    // llvm-nm's functions.
    std::map<std::string, std::uint64_t> functions;
    static const std::regex symbol(R"(([0-9a-f]+) T _(\w+))");
    const std::string symbols = readText(dylib + ".nm");
    for (std::sregex_iterator it(symbols.begin(), symbols.end(), symbol), end; it != end; ++it) {
        functions[(*it)[2].str()] = std::stoull((*it)[1].str(), nullptr, 16);
    }
    ASSERT_EQ(functions.size(), 5u) << symbols;

    const std::uint64_t load = reinterpret_cast<std::uint64_t>(image.base);
    std::map<std::uint32_t, int> modes;
    for (const auto& [name, address] : functions) {
        ASSERT_EQ(encodings.count(address - image.textAddress), 1u) << name;
        const std::uint32_t expected = encodings[address - image.textAddress];
        const std::uint64_t pc = load + (address - image.textAddress) + 4;
        CRKCompactUnwindContext context;
        CRKCompactUnwindEntry found{};
        bool looked = false;
        crashtest::expectNoHeapUse([&] {
            looked = CRKCompactUnwindInit(&context, load + image.unwindInfo,
                                          image.ehFrame ? load + image.ehFrame : 0, load, load,
                                          load + image.size) &&
                     CRKCompactUnwindLookup(&context, pc, &found);
        });
        // An encoding of 0 (a leaf that needs none) has nothing to look up.
        EXPECT_EQ(looked, expected != 0) << name;
        if (!looked) continue;
        EXPECT_EQ(found.encoding, expected) << name;
        EXPECT_EQ(found.functionStart, load + (address - image.textAddress)) << name;
        ++modes[expected & CRKCompactUnwindModeMask];
    }
    // The fixture has one function of each mode the linker writes.
    EXPECT_EQ(modes[CRKCompactUnwindModeFrame], 1) << listing;
    EXPECT_EQ(modes[CRKCompactUnwindModeFramelessImmediate], 2) << listing;
    EXPECT_EQ(modes[CRKCompactUnwindModeFramelessIndirect], 1) << listing;

    // The large frame's size comes from its own sub instruction: more than its 2800-byte array.
    const std::uint64_t large = load + (functions["fixture_large"] - image.textAddress) + 4;
    Image stack;
    std::vector<std::uint64_t> words(1024, kReturn);
    std::memcpy(stack.stackWord(0), words.data(), 8 * 512);
    CRKThreadState state{};
    state.rip = large;
    state.rsp = stack.stackAddress(0);
    CRKUnwindCursor cursor;
    CRKUnwindInit(&cursor, &state);
    CRKCompactUnwindContext context;
    ASSERT_TRUE(CRKCompactUnwindInit(&context, load + image.unwindInfo, load + image.ehFrame, load,
                                     load, load + image.size));
    ASSERT_TRUE(CRKCompactUnwindLookupAndCompute(&context, &cursor, large));
    EXPECT_EQ(cursor.registers.rip, kReturn);
    EXPECT_GT(cursor.registers.rsp - state.rsp, 2800u);
    EXPECT_LT(cursor.registers.rsp - state.rsp, 2800u + 8 * 8);
}

#endif

}  // namespace
