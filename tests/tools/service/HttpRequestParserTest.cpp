// The local service's request reader: what waits for more bytes, what is refused, what is read.

#include <gtest/gtest.h>

#include "HttpRequestParser.h"

namespace {

using service::HttpParse;
using State = HttpParse::State;

// Each buffer is parsed whole: Incomplete has status 0 and needs more bytes, and Refused carries
// the status to answer. The 17000-byte header is refused with no line end in sight, and 2000000
// declared bytes are refused on the declaration alone, with no body sent.
TEST(HttpRequestParserTest, WaitsRefusesOrReads) {
    struct Case {
        const char* name;
        QByteArray bytes;
        State state;
        int status;
    };
    const std::vector<Case> cases = {
        {"HeaderNotEnded", "POST /ovapp/signin HTTP/1.1\r\nContent-Length: 2\r\n",
         State::Incomplete, 0},
        {"BodyShort", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", State::Incomplete, 0},
        {"HeaderTooLong", "POST /x HTTP/1.1\r\nX: " + QByteArray(17000, 'a'), State::Refused, 431},
        {"BodyTooLarge", "POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", State::Refused,
         413},
        {"NegativeLength", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Refused, 400},
        {"LengthNotANumber", "POST /x HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", State::Refused,
         400},
        {"Chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::Refused, 400},
        {"NoTarget", "POST\r\n\r\n", State::Refused, 400},
        {"RelativeTarget", "POST x HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"NoBody", "POST /ovapp/getbanner HTTP/1.1\r\n\r\n", State::Complete, 0},
    };
    for (const Case& c : cases) {
        const HttpParse parse = service::parseHttpRequest(c.bytes);
        EXPECT_EQ(parse.state, c.state) << c.name;
        EXPECT_EQ(parse.status, c.status) << c.name;
    }
}

// Header names are kept in lower case, CONTENT-LENGTH included; the path loses its leading slash
// and its query; and only the 2 declared bytes become the body, with the trailing bytes left out.
TEST(HttpRequestParserTest, ReadsMethodPathHeadersAndExactlyTheDeclaredBody) {
    const HttpParse parse = service::parseHttpRequest(
        "POST /ovapp/savedbr?x=1 HTTP/1.1\r\nAuthorization: Bearer abc\r\nCONTENT-LENGTH: 2\r\n"
        "\r\n{}trailing");
    ASSERT_EQ(parse.state, State::Complete);
    EXPECT_EQ(parse.request.method, "POST");
    EXPECT_EQ(parse.request.path, "ovapp/savedbr");
    EXPECT_EQ(parse.request.headers.at("authorization"), "Bearer abc");
    EXPECT_EQ(parse.request.body, "{}");
}

}  // namespace
