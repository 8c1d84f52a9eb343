// The request text the local service checks before a request reaches the HTTP library, routes on
// and writes to its log.

#include <gtest/gtest.h>

#include "RequestText.h"

namespace {

using namespace std::string_literals;

// Whether a head frames its body soundly, for every way a Content-Length can be malformed or
// contradicted, and for the spellings a sound one may have.
TEST(RequestTextTest, AHeadWhoseBodyLengthIsAmbiguousIsTold) {
    struct Case {
        std::string headers;
        bool ambiguous;
    };
    // Sound: whitespace before the value, leading zeros, an equal repeat, the largest signed
    // 64-bit value, and chunked alone; names that merely contain Content-Length are ignored.
    // Ambiguous: a sign, trailing whitespace, lists, hex, values past that maximum, unequal
    // repeats in any case, Content-Length with chunked in either order, and lines that start with
    // whitespace.
    for (const Case& c : std::vector<Case>{
             {"", false},
             {"Content-Length: 5\r\n", false},
             {"content-LENGTH:5\r\n", false},
             {"Content-Length: \t 5\r\n", false},
             {"Content-Length: 0005\r\n", false},
             {"Content-Length: 5\r\nContent-Length: 5\r\n", false},
             {"Content-Length: 9223372036854775807\r\n", false},
             {"Transfer-Encoding: chunked\r\n", false},
             {"X-Content-Length: -1\r\nContent-Lengths: x\r\n", false},
             {"Content-Length: -1\r\n", true},
             {"Content-Length: +5\r\n", true},
             {"Content-Length: abc\r\n", true},
             {"Content-Length: 5abc\r\n", true},
             {"Content-Length:\r\n", true},
             {"Content-Length: 5 \r\n", true},
             {"Content-Length: 5\t\r\n", true},
             {"Content-Length: 5 5\r\n", true},
             {"Content-Length: 5, 5\r\n", true},
             {"Content-Length: 0x10\r\n", true},
             {"Content-Length: 9223372036854775808\r\n", true},
             {"Content-Length: 99999999999999999999999\r\n", true},
             {"CONTENT-LENGTH: -1\r\n", true},
             {"Content-Length: 2\r\nContent-Length: 4\r\n", true},
             {"Content-Length: 2\r\nHost: h\r\ncontent-length: 20\r\n", true},
             {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", true},
             {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true},
             {"Content-Length: 5\r\n 6\r\n", true},
             {"Content-Length: 5\r\n\t\r\nHost: h\r\n", true},
         }) {
        const std::string head = "POST /ovapp/signin HTTP/1.1\r\n" + c.headers + "\r\n";
        const service::RequestHead scanned = service::scannedRequestHead(head + "{\"a\"}");
        // The size covers the head through its blank line and stops before the appended {"a"}
        // body, whatever the verdict on the length.
        EXPECT_EQ(scanned.size, head.size()) << c.headers;
        EXPECT_EQ(scanned.ambiguousLength, c.ambiguous) << c.headers;
    }
}

TEST(RequestTextTest, AHeadEndsAtItsFirstEmptyLineWhateverTheLineEnds) {
    struct Case {
        std::string received;
        size_t size;  // 0: not all in yet
    };
    // Size 0 means the head is not all in. A bare LF also ends a line, so size 25 stops at the
    // first blank line and the Content-Length: -1 after it is body, never judged. Empty lines
    // before the request line are skipped but counted: 4 plus 19 gives 23.
    for (const Case& c : std::vector<Case>{
             {"", 0},
             {"GET /a HTTP/1.1", 0},
             {"GET /a HTTP/1.1\r\nHost: h\r\n", 0},
             {"GET /a HTTP/1.1\r\nHost: h\r\n\r", 0},
             {"\r\n\r\n", 0},
             {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 28},
             {"GET /a HTTP/1.1\nHost: h\n\nContent-Length: -1\n\n", 25},
             {"\r\n\r\nGET /a HTTP/1.1\r\n\r\n", 23},
         }) {
        const service::RequestHead head = service::scannedRequestHead(c.received);
        EXPECT_EQ(head.size, c.size) << testing::PrintToString(c.received);
        EXPECT_FALSE(head.ambiguousLength) << testing::PrintToString(c.received);
    }
    // The leading CRLF is skipped, and the target is kept raw, still percent-encoded and with its
    // query.
    const service::RequestHead head =
        service::scannedRequestHead("\r\nPOST /ovapp/x%41?y=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/ovapp/x%41?y=1");
}

TEST(RequestTextTest, TargetsDecodeToTheWholePathNulIncluded) {
    struct Case {
        std::string target;
        std::string path;
    };
    // A % not followed by two hex digits stays as written; %00 becomes a real NUL kept inside the
    // path instead of ending it; the leading slash is dropped.
    for (const Case& c : std::vector<Case>{
             {"/ovapp/signin", "ovapp/signin"},
             {"/ovapp/sign%69n", "ovapp/signin"},
             {"/a%00b%1B", "a\0b\x1b"s},
             {"/cut%", "cut%"},
             {"/cut%4", "cut%4"},
             {"/not%zzhex", "not%zzhex"},
             {"/", ""},
         }) {
        EXPECT_EQ(service::decodedTargetPath(c.target), c.path) << c.target;
    }
}

TEST(RequestTextTest, LogTextEscapesEverythingButPrintableAscii) {
    // Every byte outside printable ASCII, and the backslash itself, becomes \x and two lower-case
    // hex digits, so an escape in the log cannot be confused with a raw byte; UTF-8 is escaped
    // byte by byte.
    EXPECT_EQ(service::escapedForLog("ovapp/signin"), "ovapp/signin");
    EXPECT_EQ(service::escapedForLog("a\0b\n\x1b[2J\\\x7f\xc3\xa9"s),
              R"(a\x00b\x0a\x1b[2J\x5c\x7f\xc3\xa9)");
}

}  // namespace
