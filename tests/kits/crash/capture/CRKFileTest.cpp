// The record writer's exact bytes, its buffering and its write loop. Every writing call runs
// inside the allocation tripwire: the writer is what the crash handlers write with.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "kits/crash/capture/CRKFile.h"
#include "platform/os/Files.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// A failed read gives a text that no expected record holds, so it shows up as a mismatch of
// contents.
std::string contentsOf(const std::string& path) {
    return platform::readFile(path).value_or("<unreadable>");
}

// name labels the trace, write drives the writer on an open file, and expected is the whole file
// after close, byte for byte.
struct GoldenCase {
    const char* name;
    std::function<void(CRKFile*)> write;
    const char* expected;
};

// Wraps members in a section holding one hash; the goldens show this as {"name":{...}} followed by
// a newline, one line per section.
void section(CRKFile* file, const char* name, const std::function<void(CRKFile*)>& members) {
    CRKFileWriteSectionStart(file, name);
    CRKFileWriteHashStart(file);
    members(file);
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}

const GoldenCase kGolden[] = {
    {"empty section", [](CRKFile* f) { section(f, "storage", [](CRKFile*) {}); },
     "{\"storage\":{}}\n"},
    {"commas between members",
     [](CRKFile* f) {
         section(f, "identity", [](CRKFile* g) {
             // The writer puts the comma before each member after the first; callers never write
             // one themselves.
             CRKFileWriteHashEntryString(g, "generator", "CrashKit Mac SDK/3.8.3");
             CRKFileWriteHashEntryUint64(g, "started_at", 1700000000);
             CRKFileWriteHashEntryBoolean(g, "absolute_log_timestamps", true);
             CRKFileWriteHashEntryBoolean(g, "first", false);
             // A null string value is written as null, not as an empty string.
             CRKFileWriteHashEntryString(g, "beta_token", nullptr);
         });
     },
     "{\"identity\":{\"generator\":\"CrashKit Mac SDK/3.8.3\",\"started_at\":1700000000,"
     "\"absolute_log_timestamps\":true,\"first\":false,\"beta_token\":null}}\n"},
    {"64-bit extremes",
     [](CRKFile* f) {
         section(f, "n", [](CRKFile* g) {
             CRKFileWriteHashEntryUint64(g, "zero", 0);
             // These are the longest digit strings: 20 digits for UINT64_MAX, and 19 plus a minus
             // sign for INT64_MIN, which has no positive int64 counterpart.
             CRKFileWriteHashEntryUint64(g, "max", UINT64_MAX);
             CRKFileWriteHashEntryInt64(g, "min", INT64_MIN);
             CRKFileWriteHashEntryInt64(g, "minus_one", -1);
             CRKFileWriteHashEntryInt64(g, "int_max", INT64_MAX);
         });
     },
     "{\"n\":{\"zero\":0,\"max\":18446744073709551615,\"min\":-9223372036854775808,"
     "\"minus_one\":-1,\"int_max\":9223372036854775807}}\n"},
    {"hex strings",
     [](CRKFile* f) {
         section(f, "h", [](CRKFile* g) {
             // Each byte becomes two lowercase hex digits: a, b and c are 0x61, 0x62 and 0x63.
             CRKFileWriteHashEntryHexEncodedString(g, "abc", "abc");
             // Empty gives an empty quoted value, while null below gives null.
             CRKFileWriteHashEntryHexEncodedString(g, "empty", "");
             CRKFileWriteHashEntryHexEncodedString(g, "null", nullptr);
             // A quote and a newline, which plain strings escape, are just 22 and 0a here, and
             // 0xff is ff.
             CRKFileWriteHashEntryHexEncodedString(g, "quote", "\"\n\xff");
             // Longer than the 32-digit chunk, so it is written in more than one piece.
             CRKFileWriteHashEntryHexEncodedString(g, "long", "0123456789abcdefXYZ");
         });
     },
     "{\"h\":{\"abc\":\"616263\",\"empty\":\"\",\"null\":null,\"quote\":\"220aff\","
     "\"long\":\"3031323334353637383961626364656658595a\"}}\n"},
    {"escapes",
     [](CRKFile* f) {
         section(f, "e", [](CRKFile* g) {
             CRKFileWriteHashEntryString(g, "thread", "a\"b\\c\nd\te\x01");
             // Bytes above 0x7f, such as these UTF-8 ones, pass through unescaped.
             CRKFileWriteHashEntryString(g, "utf8", "gr\xc3\xbc\xc3\x9f");
             CRKFileWriteHashEntryString(g, "key\"", "v");
             // Only the first 3 bytes of the string are written.
             CRKFileWriteHashEntryStringWithLength(g, "cut", "abcdef", 3);
         });
     },
     "{\"e\":{\"thread\":\"a\\\"b\\\\c\\u000ad\\u0009e\\u0001\",\"utf8\":\"gr\xc3\xbc\xc3\x9f\","
     "\"key\\\"\":\"v\",\"cut\":\"abc\"}}\n"},
    {"nesting",
     [](CRKFile* f) {
         CRKFileWriteSectionStart(f, "threads");
         CRKFileWriteArrayStart(f);
         CRKFileWriteHashStart(f);
         CRKFileWriteHashEntryUint64(f, "id", 1);
         // A bare key followed by an array start gives an array-valued member; the entry after the
         // array's end still gets its comma.
         CRKFileWriteHashKey(f, "frames");
         CRKFileWriteArrayStart(f);
         CRKFileWriteArrayEntryUint64(f, 4096);
         CRKFileWriteArrayEntryUint64(f, 8192);
         CRKFileWriteArrayEnd(f);
         CRKFileWriteHashEntryBoolean(f, "crashed", true);
         CRKFileWriteHashEnd(f);
         CRKFileWriteHashStart(f);
         CRKFileWriteHashEntryUint64(f, "id", 2);
         CRKFileWriteHashEnd(f);
         CRKFileWriteArrayEntryString(f, "s");
         CRKFileWriteArrayEntryHexEncodedString(f, "s");
         CRKFileWriteArrayEntryString(f, nullptr);
         CRKFileWriteArrayEnd(f);
         CRKFileWriteSectionEnd(f);
     },
     "{\"threads\":[{\"id\":1,\"frames\":[4096,8192],\"crashed\":true},{\"id\":2},\"s\",\"73\","
     "null]}\n"},
    {"two sections are two lines",
     [](CRKFile* f) {
         section(f, "a", [](CRKFile* g) { CRKFileWriteHashEntryUint64(g, "x", 1); });
         section(f, "b", [](CRKFile* g) { CRKFileWriteHashEntryUint64(g, "y", 2); });
     },
     "{\"a\":{\"x\":1}}\n{\"b\":{\"y\":2}}\n"},
    {"empty value skipped",
     [](CRKFile* f) {
         section(f, "s", [](CRKFile* g) {
             // Empty and null values skip the entry, key and comma included: kept is written as
             // the first member, with no comma before it.
             CRKFileWriteHashEntryStringIfNotEmpty(g, "gone", "");
             CRKFileWriteHashEntryStringIfNotEmpty(g, "gone too", nullptr);
             CRKFileWriteHashEntryStringIfNotEmpty(g, "kept", "k");
             CRKFileWriteHashEntryNull(g, "none");
         });
     },
     "{\"s\":{\"kept\":\"k\",\"none\":null}}\n"},
};

// Each golden is written unbuffered and then buffered into a fresh file, checking the bytes, the
// offset that close reports and the descriptor that close leaves.
TEST(CRKFileTest, WritesTheExactBytesOfEachRecord) {
    for (const bool buffered : {false, true}) {
        for (const GoldenCase& golden : kGolden) {
            SCOPED_TRACE(std::string(golden.name) + (buffered ? " (buffered)" : ""));
            testsupport::ScratchDirectory scratch;
            const std::string path = scratch.sub("r.crkrecord");
            bool opened = false;
            bool closed = false;
            std::uint64_t offset = 0;
            CRKFile file;
            crashtest::expectNoHeapUse(
                [&] {
                    opened = CRKFileInitWithPath(&file, path.c_str(), buffered);
                    golden.write(&file);
                    closed = CRKFileCloseWithOffset(&file, &offset);
                },
                golden.name);
            ASSERT_TRUE(opened);
            EXPECT_TRUE(closed);
            EXPECT_EQ(contentsOf(path), golden.expected);
            // The file starts empty, so the offset equals the record's length.
            EXPECT_EQ(offset, std::string(golden.expected).size());
            EXPECT_EQ(file.fd, -1);
        }
    }
}

// Raw writes go through the buffer: while writing, the file grows only by whole buffers, and close
// writes the rest.
TEST(CRKFileTest, BufferedWritesGoOutWhenTheBufferFillsAndAtClose) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("log_a.crkrecord");
    std::string bytes;
    for (int i = 0; i < 2500; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    bytes[1200] = '\0';  // bytes, not text: a NUL in the middle goes through like any other

    CRKFile file;
    ASSERT_TRUE(CRKFileInitWithPath(&file, path.c_str(), true));
    // Pieces that straddle the buffer's end: 1 byte short of it, then across it twice.
    const std::size_t pieces[] = {CRKFileBufferSize - 1, 2, CRKFileBufferSize, 499};
    std::size_t at = 0;
    crashtest::expectNoHeapUse([&] {
        for (std::size_t size : pieces) {
            CRKFileWriteRaw(&file, bytes.data() + at, size);
            at += size;
        }
    });
    // The pieces total (B - 1) + 2 + B + 499 = 2B + 500 with B = CRKFileBufferSize, so this total
    // of 2500 holds only for a 1000-byte buffer; 2000 bytes must then be on disk and 500 still
    // waiting.
    ASSERT_EQ(at, bytes.size());
    EXPECT_EQ(contentsOf(path).size(), 2 * CRKFileBufferSize) << "only whole buffers so far";
    EXPECT_EQ(file.bufferLength, 500u);
    std::uint64_t offset = 0;
    // Close writes the 500 waiting bytes, so the file and the offset cover all 2500.
    ASSERT_TRUE(CRKFileCloseWithOffset(&file, &offset));
    EXPECT_EQ(contentsOf(path), bytes);
    EXPECT_EQ(offset, bytes.size());
}

// Opening without truncation appends: the count starts at the 11 bytes already there, and the new
// 11-byte section ends at offset 22.
TEST(CRKFileTest, AppendsAfterWhatTheFileHoldsAndTruncatesWhenAsked) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.write("kv.crkrecord", "{\"old\":{}}\n");
    CRKFile file;
    ASSERT_TRUE(CRKFileInitWithPath(&file, path.c_str(), false));
    EXPECT_EQ(file.bytesWritten, 11u);
    CRKFileWriteSectionStart(&file, "new");
    CRKFileWriteHashStart(&file);
    CRKFileWriteHashEnd(&file);
    CRKFileWriteSectionEnd(&file);
    std::uint64_t offset = 0;
    ASSERT_TRUE(CRKFileCloseWithOffset(&file, &offset));
    EXPECT_EQ(contentsOf(path), "{\"old\":{}}\n{\"new\":{}}\n");
    EXPECT_EQ(offset, 22u);

    // With the fourth argument false the file is truncated on open: the count starts at 0 and the
    // closed file is empty.
    ASSERT_TRUE(CRKFileInitWithPathMode(&file, path.c_str(), false, false));
    EXPECT_EQ(file.bytesWritten, 0u);
    ASSERT_TRUE(CRKFileClose(&file));
    EXPECT_EQ(contentsOf(path), "");
}

TEST(CRKFileTest, RefusesBadFilesAndPathsWithoutTouchingTheState) {
    testsupport::ScratchDirectory scratch;
    CRKFile file;
    // The file starts closed, with a count that a failed open must leave alone.
    file.fd = -1;
    file.bytesWritten = 7;
    EXPECT_FALSE(CRKFileInitWithPath(nullptr, scratch.sub("a").c_str(), false));
    // A small non-null address is refused as well; the test surviving this shows nothing was
    // written through it.
    EXPECT_FALSE(
        CRKFileInitWithPath(reinterpret_cast<CRKFile*>(4095), scratch.sub("a").c_str(), false));
    EXPECT_FALSE(CRKFileInitWithPath(&file, nullptr, false));
    EXPECT_FALSE(CRKFileInitWithPath(&file, scratch.sub("missing/dir/a").c_str(), false));
    EXPECT_EQ(file.bytesWritten, 7u);
    EXPECT_FALSE(CRKFileIsValid(&file));
    EXPECT_FALSE(CRKFileClose(&file));
    // Emitters on a closed file write nothing and do not fault.
    CRKFileWriteHashEntryString(&file, "k", "v");
    CRKFileWriteSectionEnd(&file);
}

// length is offered to the loop, answers are what the write callback returns call by call, and
// succeeds and calls are the expected result and call count.
struct LoopCase {
    const char* name;
    std::size_t length;
    long answers[4];  // what the write function answers, call by call
    bool succeeds;
    int calls;
};

TEST(CRKFileTest, WriteLoopTakesPartialWritesAndRefusesNonsense) {
    // Zero length fails without any call, an answer above the offer fails, a 0 after partial
    // progress fails, -1 fails at once, and 3, 3, 4 finish 10 bytes in three calls.
    const LoopCase cases[] = {
        {"all at once", 10, {10}, true, 1},
        {"in pieces", 10, {3, 3, 4}, true, 3},
        {"zero length is a failure", 0, {0}, false, 0},
        {"more than offered", 10, {11}, false, 1},
        {"no progress", 10, {4, 0}, false, 2},
        {"error", 10, {-1}, false, 1},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        struct State {
            const LoopCase* c;
            int calls = 0;
        } state{&c};
        const char bytes[16] = {};
        bool result = true;
        crashtest::expectNoHeapUse([&] {
            result = CRKFileLoopWithWriteBlock(
                bytes, c.length,
                [](void* context, const void*, std::size_t) -> long {
                    auto* s = static_cast<State*>(context);
                    // Each call takes the next answer; answers a row does not list are 0, so an
                    // extra call would read as no progress.
                    return s->c->answers[s->calls++];
                },
                &state);
        });
        EXPECT_EQ(result, c.succeeds);
        EXPECT_EQ(state.calls, c.calls);
    }
}

TEST(CRKFileTest, FormatsNumbersRightAligned) {
    char buffer[CRKFileNumberBufferSize];
    const struct {
        std::uint64_t value;
        bool hex;
        const char* digits;
    } cases[] = {{0, false, "0"},
                 {0, true, "0"},
                 {255, true, "ff"},
                 {UINT64_MAX, false, "18446744073709551615"},
                 {UINT64_MAX, true, "ffffffffffffffff"}};
    for (const auto& c : cases) {
        // The digits end just before the buffer's last byte and the returned index is the first of
        // them: 255 in hex is ff, so first is CRKFileNumberBufferSize - 3; hex is lowercase with
        // no prefix.
        const std::size_t first = CRKFileFormatUnsignedInteger(buffer, c.value, c.hex);
        EXPECT_STREQ(buffer + first, c.digits);
        EXPECT_EQ(first + strlen(c.digits), CRKFileNumberBufferSize - 1);
    }
}

}  // namespace
