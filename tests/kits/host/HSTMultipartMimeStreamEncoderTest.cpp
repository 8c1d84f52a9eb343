// The multipart wire format, byte for byte, and the length accounting on short writes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <vector>

#include "kits/host/network/HSTFileOutputStream.h"
#include "kits/host/network/HSTMemoryOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using testsupport::ConsoleCapture;

// Its length matches a generated boundary, so the byte counts below hold for both.
const std::string kBoundary = "0F3A3B1C-8E55-4B5E-9C1A-2B3C4D5E6F70";  // 36 characters

// Accepts only `budget` bytes in all, then short writes; opens and closes as told.
class ShortStream : public HSTOutputStream {
public:
    explicit ShortStream(size_t budget, bool opens = true, bool keeps = true)
        : budget_(budget), opens_(opens), keeps_(keeps) {}
    bool open() override { return opens_; }
    // Hands over at most the budget that is left. With a budget of 100, a 19-byte write takes 19
    // and leaves 81; once the budget is used up, every write returns 0.
    long write(const std::uint8_t* b, size_t n) override {
        size_t take = std::min(n, budget_);
        budget_ -= take;
        data.append(reinterpret_cast<const char*>(b), take);
        return static_cast<long>(take);
    }
    bool close() override { return keeps_; }
    std::string data;

private:
    size_t budget_;
    bool opens_;
    bool keeps_;
};

// The 61 bytes are the preamble "MIME-Version: 1.0\r\n" (19 bytes) plus "--", the 36-character
// boundary and "--\r\n" (42 bytes).
TEST(HSTMultipartMimeStreamEncoderTest, EmptyBodyIs61Bytes) {
    ASSERT_EQ(kBoundary.size(), 36u);
    HSTMemoryOutputStream stream;
    HSTMultipartMimeStreamEncoder encoder(&stream, kBoundary);
    encoder.encode({});
    EXPECT_EQ(stream.data(), "MIME-Version: 1.0\r\n--" + kBoundary + "--\r\n");
    EXPECT_EQ(stream.data().size(), 61u);
    EXPECT_EQ(encoder.length(), 61u);
    // The length header is the decimal text of length().
    EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), "61");
    EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=" + kBoundary);
}

TEST(HSTMultipartMimeStreamEncoderTest, PartsByteForByte) {
    HSTMemoryOutputStream stream;
    HSTMultipartMimeStreamEncoder encoder(&stream, kBoundary);
    const std::string key(32, 'k');
    std::uint64_t beforeText = 0;
    std::uint64_t afterText = 0;
    encoder.encode([&] {
        beforeText = encoder.length();
        encoder.addValue(key, "api_key");
        afterText = encoder.length();
        // An empty string is a valid value and still gets its own part, unlike the missing value
        // in the next test.
        encoder.addValue(std::string(), "empty");
        // The length-taking constructor keeps the embedded NUL, so binary data is written whole. A
        // part with a MIME type also gets a Content-Transfer-Encoding: binary line.
        encoder.addFileData(std::string("\x89PNG\0\r\n", 7), "icon.png", "image/png", "f1");
        // Without a MIME type the part is sent as application/octet-stream, and it has no
        // transfer-encoding line.
        encoder.addFileData("raw", "a.bin", std::nullopt, "f2");
    });
    EXPECT_EQ(afterText - beforeText, 150u);
    const std::string expected =
        "MIME-Version: 1.0\r\n"
        "--" +
        kBoundary +
        "\r\nContent-Disposition: form-data; name=\"api_key\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        key +
        "\r\n"
        "--" +
        kBoundary +
        "\r\nContent-Disposition: form-data; name=\"empty\"\r\n"
        "Content-Type: text/plain\r\n\r\n\r\n"
        "--" +
        kBoundary +
        "\r\nContent-Disposition: form-data; name=\"f1\"; filename=\"icon.png\"\r\n"
        "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
        std::string("\x89PNG\0\r\n", 7) +
        "\r\n"
        "--" +
        kBoundary +
        "\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nraw\r\n"
        "--" +
        kBoundary + "--\r\n";
    EXPECT_EQ(stream.data(), expected);
    EXPECT_EQ(encoder.length(), expected.size());
}

// Each invalid part is skipped with one console line, so the body stays the 61-byte empty one. The
// second line is not checked here.
TEST(HSTMultipartMimeStreamEncoderTest, InvalidPartsAreSkippedWithALine) {
    ConsoleCapture console;
    HSTMemoryOutputStream stream;
    HSTMultipartMimeStreamEncoder encoder(&stream, kBoundary);
    encoder.encode([&] {
        encoder.addValue(std::nullopt, "name");
        encoder.addValue("v", "");
        encoder.addFileData("", "f", "x/y", "field");
        encoder.addFileData("d", "", "x/y", "field");
        encoder.addFile("/nonexistent/file", "f", std::nullopt, "missing");
    });
    EXPECT_EQ(stream.data().size(), 61u);
    ASSERT_EQ(console.lines().size(), 5u);
    EXPECT_EQ(console.lines()[0], "[KitHost] name (name) or value ((null)) is invalid");
    EXPECT_EQ(console.lines()[2], "[KitHost] Unable to MIME encode data with zero length (field)");
    EXPECT_EQ(console.lines()[3], "[KitHost] name (field) or fieldname () is invalid");
    EXPECT_EQ(console.lines()[4], "[KitHost] Unable to MIME encode data with zero length (missing)");
}

TEST(HSTMultipartMimeStreamEncoderTest, LengthCountsOnlyWhatTheStreamAccepted) {
    ConsoleCapture console;
    ShortStream stream(100);
    HSTMultipartMimeStreamEncoder encoder(&stream, kBoundary);
    encoder.encode([&] { encoder.addValue(std::string(32, 'v'), "api_key"); });
    // Only the 19-byte preamble counts. The part's writes were cut short by the remaining budget
    // of 81, and a shortened write adds nothing to the length.
    EXPECT_EQ(encoder.length(), 19u);  // only the preamble went through whole
    EXPECT_EQ(console.lines().front(), "[KitHost] Failed to write data to stream");

    // A data object larger than one range: every whole range counts, the stream saw them all.
    HSTMemoryOutputStream memory;
    HSTMultipartMimeStreamEncoder big(&memory, kBoundary);
    // Two whole ranges plus five bytes, so the file data is written in three pieces.
    std::string payload(HSTMultipartMimeStreamEncoder::kRangeSize * 2 + 5, 'p');
    big.encode([&] { big.addFileData(payload, "p.bin", std::nullopt, "p"); });
    EXPECT_EQ(big.length(), memory.data().size());

    // Length restarts with every beginEncoding.
    big.encode({});
    EXPECT_EQ(big.length(), 61u);
}

// A full disk shows as a failed encoding whose expected length is what the parts should have
// made, whether the stream took nothing, part of the body, or lost it when closed; a whole body
// is not failed and its expected length is its length.
TEST(HSTMultipartMimeStreamEncoderTest, AShortWriteFailsTheBodyAgainstItsExpectedLength) {
    const std::string value(32, 'v');
    // 211 is the empty body (61) plus one 32-byte text part (150).
    const std::uint64_t whole = 61 + 150;  // the empty body and one text part
    struct Case {
        const char* name;
        size_t budget;
        bool opens;
        bool keeps;
        bool failed;
        std::uint64_t length;
    };
    // The expected length is always 211. length() shows what got through, and failed() shows that
    // some step did not succeed. A stream that will not open still takes writes here, so it
    // reaches 211 and is failed all the same, as is a stream whose close reports failure.
    const Case cases[] = {
        {"a disk full from the first byte", 0, true, true, true, 0},
        {"a stream that does not open", 1000, false, true, true, 211},
        {"a disk that fills in the part", 100, true, true, true, 19},
        {"a body lost when it is flushed", 1000, true, false, true, 211},
        {"room for all of it", 1000, true, true, false, 211},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        ShortStream stream(c.budget, c.opens, c.keeps);
        HSTMultipartMimeStreamEncoder encoder(&stream, kBoundary);
        encoder.encode([&] { encoder.addValue(value, "api_key"); });
        EXPECT_EQ(encoder.failed(), c.failed);
        EXPECT_EQ(encoder.expectedLength(), whole);
        EXPECT_EQ(encoder.length(), c.length);
    }
}

TEST(HSTMultipartMimeStreamEncoderTest, FileStreamAndGeneratedBoundary) {
    std::string boundary = HSTMultipartMimeStreamEncoder::generateBoundary();
    ASSERT_EQ(boundary.size(), 36u);
    // Generated boundaries use uppercase hex with dashes at 8, 13, 18 and 23. Two calls give
    // different boundaries.
    for (size_t i = 0; i < boundary.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash ? boundary[i] == '-'
                         : (std::isdigit(static_cast<unsigned char>(boundary[i])) ||
                            (boundary[i] >= 'A' && boundary[i] <= 'F')))
            << boundary;
    }
    EXPECT_NE(boundary, HSTMultipartMimeStreamEncoder::generateBoundary());

    testsupport::ScratchDirectory dir;
    std::string path = dir.sub("multipart-body");
    HSTFileOutputStream file(path);
    // Passing no boundary makes the encoder generate one, which boundary() then reports.
    HSTMultipartMimeStreamEncoder encoder(&file, std::nullopt);
    encoder.encode([&] { encoder.addValue("1", "a"); });
    std::ifstream in(path, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.size(), encoder.length());
    EXPECT_NE(written.find("--" + encoder.boundary() + "--\r\n"), std::string::npos);
    std::remove(path.c_str());
}

// A request filled in memory carries the body it announces: its own fresh boundary, and a length
// that is the body's.
TEST(HSTMultipartMimeStreamEncoderTest, PopulatedRequestCarriesTheBodyItAnnounces) {
    CRKURLRequest request;
    // The stale body must be replaced by the encoded one, not added to.
    request.httpBody = "stale";
    HSTMultipartMimeStreamEncoder::populateRequest(request, [](HSTMultipartMimeStreamEncoder& e) {
        e.addValue("1.6", "app[display_version]");
    });
    const std::string type = request.valueForHTTPHeaderField("Content-Type").value_or("");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    // The boundary is read back from the header so the expected body can be built around it.
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(boundary.size(), 36u);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"),
              std::to_string(request.httpBody.size()));
    EXPECT_EQ(request.httpBody,
              "MIME-Version: 1.0\r\n--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"app[display_version]\"\r\n"
                  "Content-Type: text/plain\r\n\r\n1.6\r\n--" +
                  boundary + "--\r\n");

    CRKURLRequest other;
    // A null builder still writes the empty body, under a boundary of its own.
    HSTMultipartMimeStreamEncoder::populateRequest(other, nullptr);
    EXPECT_NE(other.valueForHTTPHeaderField("Content-Type"), type) << "a new boundary each time";
    EXPECT_EQ(other.valueForHTTPHeaderField("Content-Length"),
              std::to_string(other.httpBody.size()));
}

}  // namespace
