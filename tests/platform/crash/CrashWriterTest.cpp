// The crash-time writer: number and JSON formatting, lines cut at whole pieces, spilling through a
// small buffer into a descriptor, and refused writes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crash/CrashWriter.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

using namespace std::string_literals;
using platform::crash::CrashWriter;
using platform::crash::HexPrefix;

// Reads size() bytes from data() rather than stopping at a NUL, so the "raw bytes keep a NUL" case
// compares all three bytes.
std::string_view contentOf(const CrashWriter& writer) {
    return {writer.data(), writer.size()};
}

// Everything readable from the read end of a pipe whose write end is closed.
std::string drain(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(got));
    return all;
}

struct FormatCase {
    const char* name;
    void (*write)(CrashWriter&);
    std::string expected;
};

TEST(CrashWriterTest, FormatsEachKindOfValue) {
    const FormatCase cases[] = {
        {"zero", [](CrashWriter& w) { w.unsignedDecimal(0); }, "0"},
        {"largest unsigned", [](CrashWriter& w) { w.unsignedDecimal(UINT64_MAX); },
         "18446744073709551615"},
        {"smallest signed", [](CrashWriter& w) { w.decimal(INT64_MIN); }, "-9223372036854775808"},
        {"largest signed", [](CrashWriter& w) { w.decimal(INT64_MAX); }, "9223372036854775807"},
        {"minus one", [](CrashWriter& w) { w.decimal(-1); }, "-1"},
        {"hex with prefix", [](CrashWriter& w) { w.hex(0xDEADBEEF); }, "0xdeadbeef"},
        {"hex zero", [](CrashWriter& w) { w.hex(0); }, "0x0"},
        {"hex without prefix", [](CrashWriter& w) { w.hex(255, HexPrefix::Without); }, "ff"},
        {"hex padded", [](CrashWriter& w) { w.hex(0xab, HexPrefix::With, 8); }, "0x000000ab"},
        {"hex wider than padding", [](CrashWriter& w) { w.hex(0x12345, HexPrefix::Without, 2); },
         "12345"},
        {"hex padding stops at 16 digits", [](CrashWriter& w) { w.hex(1, HexPrefix::Without, 40); },
         "0000000000000001"},
        {"hex of all ones", [](CrashWriter& w) { w.hex(UINT64_MAX, HexPrefix::With, 16); },
         "0xffffffffffffffff"},
        {"pieces in order",
         [](CrashWriter& w) { w.text("sig=").decimal(11).character(' ').text("pc=").hex(0x40); },
         "sig=11 pc=0x40"},
        {"null text", [](CrashWriter& w) { w.text(nullptr); }, "(null)"},
        {"raw bytes keep a NUL", [](CrashWriter& w) { w.bytes("a\0b", 3); }, "a\0b"s},
        {"json plain", [](CrashWriter& w) { w.jsonString("main thread"); }, R"("main thread")"},
        {"json empty", [](CrashWriter& w) { w.jsonString(""); }, R"("")"},
        {"json null", [](CrashWriter& w) { w.jsonString(nullptr); }, "null"},
        {"json quote and backslash", [](CrashWriter& w) { w.jsonString(R"(say "hi" C:\)"); },
         R"("say \"hi\" C:\\")"},
        {"json control characters", [](CrashWriter& w) { w.jsonString("\x01\n\t\x1f"); },
         R"("\u0001\u000a\u0009\u001f")"},
        {"json NUL inside a sized string", [](CrashWriter& w) { w.jsonString("a\0b", 3); },
         R"("a\u0000b")"},
        {"json DEL and UTF-8 pass through",
         [](CrashWriter& w) { w.jsonString("\x7f\xc3\xa9\xe2\x82\xac"); },
         "\"\x7f\xc3\xa9\xe2\x82\xac\""},
        {"json stray high byte passes through", [](CrashWriter& w) { w.jsonString("\xff"); },
         "\"\xff\""},
    };
    // 128 bytes is more than the longest expected output, so no case may report truncation.
    for (const FormatCase& c : cases) {
        char buffer[128];
        CrashWriter writer(buffer, sizeof buffer);
        crashtest::expectNoHeapUse([&] { c.write(writer); }, c.name);
        EXPECT_EQ(contentOf(writer), c.expected) << c.name;
        // The byte just past the content must be a NUL, so c_str() is a valid C string.
        EXPECT_EQ(writer.c_str()[writer.size()], '\0') << c.name;
        EXPECT_FALSE(writer.truncated()) << c.name;
    }
}

struct CutCase {
    const char* name;
    void (*write)(CrashWriter&);
    std::string expected;
    bool truncated;
};

// An 8-byte buffer holds 7 bytes and the NUL.
TEST(CrashWriterTest, LineWithoutDescriptorIsCutBetweenWholePieces) {
    // Worked cut: "abcd" takes 4 of the 7 bytes; jsonString writes the opening quote (5 bytes),
    // but the escape for "\n" needs 6 more bytes, so it is left out whole, along with the closing
    // quote.
    const CutCase cases[] = {
        {"exact fit", [](CrashWriter& w) { w.text("abcdefg"); }, "abcdefg", false},
        {"text is cut", [](CrashWriter& w) { w.text("abcdefghij"); }, "abcdefg", true},
        {"number goes in whole or not at all",
         [](CrashWriter& w) { w.text("abc").unsignedDecimal(12345); }, "abc", true},
        {"negative number goes in whole or not at all",
         [](CrashWriter& w) { w.text("abcd").decimal(-1234); }, "abcd", true},
        {"hex goes in whole or not at all", [](CrashWriter& w) { w.text("ab").hex(0x12345); }, "ab",
         true},
        {"escape sequence is not split", [](CrashWriter& w) { w.text("abcd").jsonString("\n"); },
         "abcd\"", true},
        {"nothing follows the first cut",
         [](CrashWriter& w) { w.text("abc").unsignedDecimal(123456).text("x").character('y'); },
         "abc", true},
    };
    for (const CutCase& c : cases) {
        char buffer[8];
        // A fresh 8-byte buffer for each case, so no case sees a cut left by an earlier one.
        CrashWriter writer(buffer, sizeof buffer);
        crashtest::expectNoHeapUse([&] { c.write(writer); }, c.name);
        EXPECT_EQ(contentOf(writer), c.expected) << c.name;
        EXPECT_STREQ(writer.c_str(), c.expected.c_str()) << c.name;
        EXPECT_EQ(writer.truncated(), c.truncated) << c.name;
        // Without a descriptor, a cut only sets truncated; it is not an error, so ok() stays true.
        EXPECT_TRUE(writer.ok()) << c.name;
    }
}

TEST(CrashWriterTest, ResetStartsANewLineAfterACut) {
    // Four bytes hold three characters and the NUL: "too long" is cut, and "-42" fits exactly
    // after reset.
    char buffer[4];
    CrashWriter writer(buffer, sizeof buffer);
    bool cut = false;
    crashtest::expectNoHeapUse([&] {
        writer.text("too long");
        cut = writer.truncated();
        writer.reset();
        writer.decimal(-42);
    });
    EXPECT_TRUE(cut);
    EXPECT_EQ(contentOf(writer), "-42");
    EXPECT_FALSE(writer.truncated());
}

TEST(CrashWriterTest, ZeroCapacityHoldsNothingAndSaysSo) {
    // With no buffer at all, c_str() must still give an empty string, and any write counts as a
    // cut.
    CrashWriter writer(nullptr, 0);
    crashtest::expectNoHeapUse([&] { writer.text("a"); });
    EXPECT_EQ(writer.size(), 0u);
    EXPECT_STREQ(writer.c_str(), "");
    EXPECT_TRUE(writer.truncated());
}

// Pieces smaller than, equal to and larger than the buffer, so output goes through both the
// buffer and the direct write of an oversized piece; the order must survive both paths.
TEST(CrashWriterTest, SmallBufferSpillsEverythingIntoTheDescriptorInOrder) {
    int ends[2];
    // The output is a few hundred bytes, well under a pipe's capacity, so every write finishes
    // although nothing reads until the writer is done.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::string longPiece(40, 'L');
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
    // The JSON string of q" is "q\"", and 0xff padded to four digits is 0x00ff.
    expected += longPiece + R"("q\"")" + "0x00ff\n";

    bool heldBackUntilFlush = false;
    bool flushed = false;
    char buffer[8];
    CrashWriter writer(buffer, sizeof buffer, ends[1]);
    crashtest::expectNoHeapUse([&] {
        // The 8-byte buffer holds at most 7 bytes, so these numbers keep spilling into the pipe
        // between pieces.
        for (int i = 0; i < 50; ++i) writer.decimal(i).character(',');
        // The 40-byte piece is larger than the whole buffer, so it takes the direct write after
        // whatever was buffered before it.
        writer.text(longPiece.c_str()).jsonString("q\"").hex(0xff, HexPrefix::With, 4);
        writer.character('\n');
        // The trailing newline is still in the buffer, which shows output is held back until
        // flush.
        heldBackUntilFlush = writer.size() > 0;
        flushed = writer.flush();
    });
    ::close(ends[1]);
    EXPECT_TRUE(heldBackUntilFlush);
    EXPECT_TRUE(flushed);
    EXPECT_EQ(writer.size(), 0u);
    EXPECT_EQ(drain(ends[0]), expected);
    ::close(ends[0]);
}

// closeAfter is false when open() has already closed the descriptor it returns.
struct RefusingDescriptor {
    const char* name;
    int (*open)();
    int expectedError;
    bool closeAfter;
};

TEST(CrashWriterTest, RefusedWriteIsReportedAndStopsTheWriter) {
    const RefusingDescriptor cases[] = {
        {"closed descriptor",
         [] {
             // The number of a descriptor already closed, so writing to it fails with EBADF.
             const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
             ::close(fd);
             return fd;
         },
         EBADF, false},
        {"read-only descriptor", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF,
         true},
        {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC, true},
    };
    // A 16-byte buffer holds 15 bytes: "hello" stays buffered and no write happens, while the
    // 30-byte piece that follows forces a write to the refusing descriptor.
    for (const RefusingDescriptor& c : cases) {
        const int fd = c.open();
        char buffer[16];
        CrashWriter writer(buffer, sizeof buffer, fd);
        bool okBeforeFlush = false;
        bool okWhenSpilling = true;
        bool flushed = true;
        bool flushedAgain = true;
        crashtest::expectNoHeapUse(
            [&] {
                writer.text("hello");
                okBeforeFlush = writer.ok();
                writer.text("a piece longer than the buffer");
                okWhenSpilling = writer.ok();
                flushed = writer.flush();
                writer.text("more");
                flushedAgain = writer.flush();
            },
            c.name);
        EXPECT_TRUE(okBeforeFlush) << c.name;
        EXPECT_FALSE(okWhenSpilling) << c.name;
        EXPECT_FALSE(flushed) << c.name;
        // Once a write has failed, the writer stays stopped, and a later flush also answers false.
        EXPECT_FALSE(flushedAgain) << c.name;
        // error() keeps the errno of the refused write: EBADF for a closed or read-only
        // descriptor, ENOSPC for the full device.
        EXPECT_EQ(writer.error(), c.expectedError) << c.name;
        // Bytes that could not be written are dropped, so the buffer is empty after the failure.
        EXPECT_EQ(writer.size(), 0u) << c.name;
        if (c.closeAfter) ::close(fd);
    }
}

}  // namespace
