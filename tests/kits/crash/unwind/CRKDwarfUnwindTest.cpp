// The DWARF call-frame reader: rows of functions described with chosen .cfi directives
// (CfiFunctions.S, found through this executable's own .eh_frame_hdr) applied to made-up
// registers and stacks; and hand-made tables that lie, each placed so that a read past what it
// may read lands on an unreadable page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKUnwind.h"
#include "tests/kits/crash/images/CrashTimeContext.h"
#include "tests/platform/crash/WithoutHeap.h"

// GCC 12 at -O2 takes the byte vectors the table cases copy from brace lists for uninitialised
// (a known false positive of its inlined copies).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

extern "C" {
extern const char orvaneCfiRemember[], orvaneCfiRememberPushed[], orvaneCfiRememberBody[],
    orvaneCfiRememberEarlyReturn[], orvaneCfiRememberLate[];
extern const char orvaneCfiExpression[], orvaneCfiExpressionBody[];
extern const char orvaneCfiExtendedBody[];
extern const char orvaneCfiOutermostBody[];
extern const char orvaneCfiFramePointerBody[];
}

namespace {

std::uint64_t at(const char* label) {
    return reinterpret_cast<std::uint64_t>(label);
}

// Pages the test owns: the first two readable, the third not.
class Pages {
public:
    Pages() {
        memory_ = static_cast<std::uint8_t*>(
            ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(memory_ + 2 * kPage, kPage, PROT_NONE);
    }
    ~Pages() { ::munmap(memory_, 3 * kPage); }
    std::uint8_t* bytes() { return memory_; }
    std::uint64_t address(std::size_t offset) const {
        return reinterpret_cast<std::uint64_t>(memory_) + offset;
    }
    std::uint64_t* word(std::size_t index) {
        return reinterpret_cast<std::uint64_t*>(memory_) + index;
    }
    std::uint64_t unreadable() const { return address(2 * kPage); }
    static constexpr std::size_t kPage = 4096;

private:
    std::uint8_t* memory_;
};

constexpr std::uint64_t kReturn = 0x7000'1234;
constexpr std::uint64_t kSavedRbp = 0x5000'0001;
constexpr std::uint64_t kSavedRbx = 0x5000'0002;
constexpr std::uint64_t kRbpBefore = 0x6000'0001;
constexpr std::uint64_t kRbxBefore = 0x6000'0002;

struct Expected {
    std::uint64_t cfaOffset;  // from the stack pointer
    std::uint64_t rbx;        // after the step
    std::uint64_t rbp;
};

TEST(CRKDwarfUnwindTest, RowsUpToAndIncludingThePCRestoreTheCaller) {
    imagestest::reportDirectory();  // the image table, with this executable's .eh_frame_hdr
    struct Case {
        const char* what;
        std::uint64_t pc;
        bool returnAddress;  // the PC is a return address: the row looked up is the byte before
        // The stack from the stack pointer up: which value lies in each word.
        std::vector<std::uint64_t> stack;
        Expected expected;
    };
    const Case cases[] = {
        {"at the entry", at(orvaneCfiRemember), false, {kReturn}, {8, kRbxBefore, kRbpBefore}},
        {"exactly where a row begins (after the push)",
         at(orvaneCfiRememberPushed),
         false,
         {kSavedRbp, kReturn},
         {16, kRbxBefore, kSavedRbp}},
        {"a return address just after that row's start",
         at(orvaneCfiRememberPushed) + 1,
         true,
         {kSavedRbp, kReturn},
         {16, kRbxBefore, kSavedRbp}},
        {"both registers saved",
         at(orvaneCfiRememberBody),
         false,
         {kSavedRbx, kSavedRbp, kReturn},
         {24, kSavedRbx, kSavedRbp}},
        {"after the early pops (restore to the CIE's rules)",
         at(orvaneCfiRememberEarlyReturn),
         false,
         {kReturn},
         {8, kRbxBefore, kRbpBefore}},
        {"after restore_state the remembered row again",
         at(orvaneCfiRememberLate),
         false,
         {kSavedRbx, kSavedRbp, kReturn},
         {24, kSavedRbx, kSavedRbp}},
        {"a CFA and registers given by expressions",
         at(orvaneCfiExpressionBody),
         false,
         {0, kSavedRbx, 0, 0, 0, kReturn},
         {48, kSavedRbx, 0 /* CFA + 16, checked below */}},
        {"offset_extended and offset_extended_sf",
         at(orvaneCfiExtendedBody),
         false,
         {kSavedRbx, kSavedRbp, kReturn},
         {24, kSavedRbx, kSavedRbp}},
    };
    for (const Case& c : cases) {
        Pages pages;
        const std::size_t base = 64;  // the stack pointer's word
        for (std::size_t i = 0; i < c.stack.size(); ++i) *pages.word(base + i) = c.stack[i];
        const std::uint64_t sp = pages.address(base * 8);
        CRKUnwindCursor cursor;
        CRKThreadState state{};
        state.rip = c.pc;
        state.rsp = sp;
        state.rbp = kRbpBefore;
        state.rbx = kRbxBefore;
        state.r12 = 0x1212;
        bool stepped = false;
        crashtest::expectNoHeapUse(
            [&] {
                CRKUnwindInit(&cursor, &state);
                cursor.pcIsReturnAddress = c.returnAddress;
                stepped = CRKUnwindWithUnwindTables(&cursor, c.pc - (c.returnAddress ? 1 : 0));
            },
            c.what);
        ASSERT_TRUE(stepped) << c.what;
        const std::uint64_t cfa = sp + c.expected.cfaOffset;
        EXPECT_EQ(cursor.registers.rip, kReturn) << c.what;
        EXPECT_EQ(cursor.registers.rsp, cfa) << c.what;
        EXPECT_EQ(cursor.registers.rbx, c.expected.rbx) << c.what;
        EXPECT_EQ(cursor.registers.rbp,
                  c.pc == at(orvaneCfiExpressionBody) ? cfa + 16 : c.expected.rbp)
            << c.what;
        EXPECT_EQ(cursor.registers.r12, 0x1212u) << c.what << ": a register without a rule";
        EXPECT_TRUE(cursor.pcIsReturnAddress) << c.what;
    }
}

TEST(CRKDwarfUnwindTest, ARecursingCallerAtTheSamePCIsItsOwnFrame) {
    imagestest::reportDirectory();
    // A function that called itself returns to the very address it stands at.
    Pages pages;
    const std::uint64_t pc = at(orvaneCfiRememberBody);
    *pages.word(64) = kSavedRbx, *pages.word(65) = kSavedRbp, *pages.word(66) = pc;
    CRKThreadState state{};
    state.rip = pc;
    state.rsp = pages.address(64 * 8);
    CRKUnwindCursor cursor;
    bool stepped = false;
    crashtest::expectNoHeapUse([&] {
        CRKUnwindInit(&cursor, &state);
        stepped = CRKUnwindWithUnwindTables(&cursor, pc);
    });
    ASSERT_TRUE(stepped);
    EXPECT_EQ(cursor.registers.rip, pc);
    EXPECT_EQ(cursor.registers.rsp, state.rsp + 24);
    EXPECT_EQ(cursor.registers.rbp, kSavedRbp);
}

TEST(CRKDwarfUnwindTest, AFrameAtTheStartOfItsStackMappingIsReadRegisterByRegister) {
    imagestest::reportDirectory();
    // The words below the CFA that a whole-window read would take reach an unreadable page.
    auto* memory = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    ::mprotect(memory, 4096, PROT_NONE);
    auto* stack = reinterpret_cast<std::uint64_t*>(memory + 4096);
    stack[0] = kSavedRbp, stack[1] = kReturn;
    CRKThreadState state{};
    state.rip = at(orvaneCfiRememberPushed);
    state.rsp = reinterpret_cast<std::uint64_t>(stack);
    CRKUnwindCursor cursor;
    bool stepped = false;
    crashtest::expectNoHeapUse([&] {
        CRKUnwindInit(&cursor, &state);
        stepped = CRKUnwindWithUnwindTables(&cursor, state.rip);
    });
    ::munmap(memory, 2 * 4096);
    ASSERT_TRUE(stepped);
    EXPECT_EQ(cursor.registers.rip, kReturn);
    EXPECT_EQ(cursor.registers.rbp, kSavedRbp);
    EXPECT_EQ(cursor.registers.rsp, state.rsp + 16);
}

TEST(CRKDwarfUnwindTest, AnUndefinedReturnAddressEndsTheWalkWithoutFallingBack) {
    imagestest::reportDirectory();
    // A frame-pointer chain that would lead on, were the walk to fall back to it.
    Pages pages;
    *pages.word(10) = 0;
    *pages.word(11) = at(orvaneCfiRemember) + 2;
    CRKThreadState state{};
    state.rip = at(orvaneCfiOutermostBody);
    state.rsp = pages.address(0);
    state.rbp = pages.address(80);
    std::size_t frames = 0;
    crashtest::expectNoHeapUse([&] {
        CRKUnwindCursor cursor;
        CRKUnwindInit(&cursor, &state);
        while (frames < 8 && CRKUnwindNextFrame(&cursor)) ++frames;
    });
    EXPECT_EQ(frames, 1u);
}

TEST(CRKDwarfUnwindTest, ACorruptChainThatStepsDownTheStackEndsTheWalk) {
    imagestest::reportDirectory();
    // Two frames of a frame-pointer function whose saved frame pointers name each other: the
    // call-frame rule (CFA = rbp + 16) leads from the upper frame down to the lower one, and the
    // frame-pointer step from the lower one back up, for ever unless each step must climb.
    Pages pages;
    const std::size_t upper = 200, lower = 100;  // word indices
    const std::uint64_t returnAddress = at(orvaneCfiFramePointerBody) + 1;
    *pages.word(upper) = pages.address(lower * 8), *pages.word(upper + 1) = returnAddress;
    *pages.word(lower) = pages.address(upper * 8), *pages.word(lower + 1) = returnAddress;
    CRKThreadState state{};
    state.rip = at(orvaneCfiFramePointerBody);
    state.rsp = pages.address(50 * 8);
    state.rbp = pages.address(upper * 8);
    std::size_t frames = 0;
    std::uint64_t lastStackPointer = 0;
    bool climbed = true;
    crashtest::expectNoHeapUse([&] {
        CRKUnwindCursor cursor;
        CRKUnwindInit(&cursor, &state);
        while (frames < 1000 && CRKUnwindNextFrame(&cursor)) {
            if (frames > 0 && CRKUnwindGetStackPointer(&cursor) <= lastStackPointer) {
                climbed = false;
            }
            lastStackPointer = CRKUnwindGetStackPointer(&cursor);
            ++frames;
        }
    });
    EXPECT_EQ(frames, 2u) << "the thread's own frame and the upper frame's caller";
    EXPECT_TRUE(climbed);
}

// .eh_frame_hdr, a CIE and one FDE, written into pages the test owns. The FDE ends exactly at
// the end of the readable pages (the range handed to the reader), so anything that reads past
// the tables faults.
struct Tables {
    std::vector<std::uint8_t> cieInstructions{0x0c, 0x07, 0x08, 0x90, 0x01};  // CFA rsp+8, rip
    std::vector<std::uint8_t> fdeInstructions{0x41, 0x0e, 0x10, 0x86, 0x02};  // push rbp
    std::uint32_t tableCount = 1;
    std::int64_t fdePointerShift = 0;  // moves the table's FDE address
    std::int64_t ciePointerShift = 0;  // moves the FDE's CIE pointer
    std::uint32_t fdeLengthExtra = 0;  // claims more bytes than the FDE has
    // A DW_CFA_set_loc operand (pcrel sdata4) at this index of fdeInstructions, made to point
    // at the function's start plus setLocOffset.
    int setLocAt = -1;
    std::uint64_t setLocOffset = 0;
};

constexpr std::size_t kCieAt = 64;

struct Built {
    std::uint64_t header;
    std::uint64_t function;  // the FDE covers [function, function + 0x100)
    std::uint64_t start, end;
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void write32(std::uint8_t* at, std::uint64_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(at, &v, 4);
}

Built build(Pages& pages, const Tables& t) {
    std::uint8_t* bytes = pages.bytes();
    const std::size_t end = 2 * Pages::kPage;
    std::memset(bytes, 0, end);
    // CIE: version 1, "zR", code 1, data -8, return address 16, R = pcrel sdata4.
    std::vector<std::uint8_t> cie{0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x1b};
    cie.insert(cie.end(), t.cieInstructions.begin(), t.cieInstructions.end());
    while ((cie.size() + 4) % 8 != 0) cie.push_back(0);
    std::vector<std::uint8_t> cieRecord;
    put32(cieRecord, static_cast<std::uint32_t>(cie.size()));
    cieRecord.insert(cieRecord.end(), cie.begin(), cie.end());
    std::memcpy(bytes + kCieAt, cieRecord.data(), cieRecord.size());

    // FDE: CIE pointer, pc begin (pcrel sdata4), range, no augmentation data.
    const std::size_t bodySize = 4 + 4 + 4 + 1 + t.fdeInstructions.size();
    const std::size_t fdeAt = end - 4 - bodySize;
    const std::uint64_t function = pages.address(end + 0x4000);  // never read
    std::uint8_t* fde = bytes + fdeAt;
    write32(fde, bodySize + t.fdeLengthExtra);
    write32(fde + 4, fdeAt + 4 - kCieAt + static_cast<std::uint64_t>(t.ciePointerShift));
    write32(fde + 8, function - pages.address(fdeAt + 8));
    write32(fde + 12, 0x100);
    fde[16] = 0;
    std::memcpy(fde + 17, t.fdeInstructions.data(), t.fdeInstructions.size());
    if (t.setLocAt >= 0) {
        const std::size_t operand = fdeAt + 17 + static_cast<std::size_t>(t.setLocAt);
        write32(bytes + operand, function + t.setLocOffset - pages.address(operand));
    }

    // .eh_frame_hdr: version, pcrel sdata4 eh_frame pointer, udata4 count, datarel sdata4 table.
    std::uint8_t* header = bytes;
    header[0] = 1, header[1] = 0x1b, header[2] = 0x03, header[3] = 0x3b;
    write32(header + 4, kCieAt - 4);
    write32(header + 8, t.tableCount);
    write32(header + 12, function - pages.address(0));
    write32(header + 16, fdeAt + static_cast<std::uint64_t>(t.fdePointerShift));
    return {pages.address(0), function, pages.address(0), pages.address(end)};
}

TEST(CRKDwarfUnwindTest, TablesThatLieAreRefusedWithoutReadingPastThem) {
    struct Case {
        const char* what;
        Tables tables;
        bool found;              // the FDE lookup succeeds
        bool stepped;            // and the registers are computed
        std::uint64_t cfa = 16;  // from the stack pointer
    };
    auto with = [](auto change) {
        Tables t;
        change(t);
        return t;
    };
    const Case cases[] = {
        {"honest tables", Tables{}, true, true},
        {"a table count that runs past the segment",
         with([](Tables& t) { t.tableCount = 0x10000000; }), false, false},
        {"an FDE address before the segment", with([](Tables& t) { t.fdePointerShift = -0x10000; }),
         false, false},
        {"an FDE address past the segment", with([](Tables& t) { t.fdePointerShift = 0x2000; }),
         false, false},
        {"a CIE pointer before the segment", with([](Tables& t) { t.ciePointerShift = 0x10000; }),
         false, false},
        {"an FDE longer than the segment", with([](Tables& t) { t.fdeLengthExtra = 64; }), false,
         false},
        {"a LEB128 whose continuation bytes run to the end", with([](Tables& t) {
             t.fdeInstructions = {0x0e, 0x80, 0x80};
         }),
         true, false},
        {"an expression longer than the FDE", with([](Tables& t) {
             t.fdeInstructions = {0x0f, 0x7f, 0x77};
         }),
         true, false},
        {"remember_state nested five deep",
         with([](Tables& t) { t.fdeInstructions = {0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0e, 0x10}; }),
         true, false},
        {"restore_state with nothing remembered", with([](Tables& t) {
             t.fdeInstructions = {0x0b, 0x00};
         }),
         true, false},
        {"an opcode left unimplemented (def_cfa_sf)", with([](Tables& t) {
             t.fdeInstructions = {0x12, 0x07, 0x02};
         }),
         true, false},
        {"a rule for register 17", with([](Tables& t) {
             t.fdeInstructions = {0x91, 0x01};
         }),
         true, false},
        {"a CFA register of 17", with([](Tables& t) {
             t.fdeInstructions = {0x0d, 0x11};
         }),
         true, false},
        {"no rule for the return address (same_value)", with([](Tables& t) {
             t.fdeInstructions = {0x08, 0x10};
         }),
         true, false},
        // The PC is 0x10 into the function: a set_loc before it applies the rows after it, one
        // past it ends the run.
        {"set_loc to a location before the PC", with([](Tables& t) {
             t.fdeInstructions = {0x41, 0x0e, 0x10, 0x86, 0x02, 0x01, 0, 0, 0, 0, 0x0e, 0x40};
             t.setLocAt = 6, t.setLocOffset = 0x08;
         }),
         true, true, 64},
        {"set_loc to a location past the PC", with([](Tables& t) {
             t.fdeInstructions = {0x41, 0x0e, 0x10, 0x86, 0x02, 0x01, 0, 0, 0, 0, 0x0e, 0x40};
             t.setLocAt = 6, t.setLocOffset = 0x20;
         }),
         true, true, 16},
        {"set_loc going back before the current location", with([](Tables& t) {
             t.fdeInstructions = {0x44, 0x01, 0, 0, 0, 0, 0x0e, 0x10};
             t.setLocAt = 2, t.setLocOffset = 0x02;
         }),
         true, false},
    };
    for (const Case& c : cases) {
        Pages pages;
        const Built b = build(pages, c.tables);
        // The frame: the saved rbp and the return address at the stack pointer.
        *pages.word(300) = kSavedRbp;
        *pages.word(301) = kReturn;
        *pages.word(306) = kSavedRbp;  // the same frame for a CFA of 64
        *pages.word(307) = kReturn;
        CRKThreadState state{};
        state.rip = b.function + 0x10;
        state.rsp = pages.address(300 * 8);
        state.rbp = kRbpBefore;
        CRKUnwindCursor cursor;
        bool found = false, stepped = false;
        crashtest::expectNoHeapUse(
            [&] {
                CRKUnwindInit(&cursor, &state);
                CRKDwarfRecord record;
                found = CRKDwarfFindFDEInHeader(b.header, b.start, b.end, state.rip, &record);
                stepped = found && CRKDwarfUnwindComputeRegisters(&record, &cursor, state.rip);
            },
            c.what);
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(stepped, c.stepped) << c.what;
        if (c.stepped) {
            EXPECT_EQ(cursor.registers.rip, kReturn) << c.what;
            EXPECT_EQ(cursor.registers.rsp, state.rsp + c.cfa) << c.what;
            EXPECT_EQ(cursor.registers.rbp, kSavedRbp) << c.what;
        } else {
            EXPECT_EQ(cursor.registers.rip, state.rip) << c.what << ": a refusal moved the cursor";
        }
    }
}

TEST(CRKDwarfUnwindTest, APCOutsideEveryFDEIsNotFound) {
    Pages pages;
    const Built b = build(pages, Tables{});
    CRKDwarfRecord record;
    EXPECT_FALSE(CRKDwarfFindFDEInHeader(b.header, b.start, b.end, b.function - 1, &record));
    EXPECT_FALSE(CRKDwarfFindFDEInHeader(b.header, b.start, b.end, b.function + 0x100, &record));
    EXPECT_TRUE(CRKDwarfFindFDEInHeader(b.header, b.start, b.end, b.function + 0xff, &record));
    // A header outside the range handed over is not read at all.
    EXPECT_FALSE(CRKDwarfFindFDEInHeader(b.header, b.start + 8, b.end, b.function, &record));
}

TEST(CRKDwarfUnwindTest, LEB128ReadsStopAtEightBytesAndAtTheLimit) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint64_t unsignedValue;
        std::int64_t signedValue;
        std::size_t consumed;
        bool overrun;
    };
    const Case cases[] = {
        {{0x02}, 2, 2, 1, false},
        {{0x7f}, 127, -1, 1, false},
        {{0x80, 0x01}, 128, 128, 2, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, (1ull << 56) - 1, -1, 8, false},
        // A ninth continuation byte is not read.
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1, 1, 8, false},
        {{0x80, 0x80}, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        const auto start = reinterpret_cast<std::uint64_t>(c.bytes.data());
        CRKDwarfReader u{start, start + c.bytes.size(), false};
        CRKDwarfReader s{start, start + c.bytes.size(), false};
        const std::uint64_t uv = CRKParseULEB128AndAdvance(&u);
        const std::int64_t sv = CRKParseLEB128AndAdvance(&s);
        EXPECT_EQ(u.overrun, c.overrun);
        EXPECT_EQ(s.overrun, c.overrun);
        if (c.overrun) continue;
        EXPECT_EQ(uv, c.unsignedValue);
        EXPECT_EQ(sv, c.signedValue);
        EXPECT_EQ(u.position - start, c.consumed);
    }
}

}  // namespace
