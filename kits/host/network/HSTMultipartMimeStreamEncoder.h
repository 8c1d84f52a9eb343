#pragma once
// Writes a multipart/form-data body part by part into an output stream, counting the bytes the
// stream accepted so the caller can send the exact Content-Length. The byte layout is the wire
// format the kit services parse:
//
//   "MIME-Version: 1.0\r\n"
//   per text part:  "--B\r\nContent-Disposition: form-data; name=\"N\"\r\n"
//                   "Content-Type: text/plain\r\n\r\n" value "\r\n"
//   per file part:  "--B\r\nContent-Disposition: form-data; name=\"N\"; filename=\"F\"\r\n"
//                   "Content-Type: M\r\nContent-Transfer-Encoding: binary\r\n\r\n" bytes "\r\n"
//                   (without a MIME type: "Content-Type: application/octet-stream\r\n\r\n")
//   "--B--\r\n"
//
// Invalid parts are skipped with a log line; a short write stops that part's data and is not
// counted in `length()`. `expectedLength()` counts the bytes the parts should have made whatever
// the stream took, and `failed()` says that some write (or the stream's opening or closing) fell
// short: a caller that keeps the body compares the two, so a full disk never passes for a
// complete body.
//
// Thread: one encoder per caller; the encoder does not own its stream.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kits/host/network/CRKURLRequest.h"
#include "kits/host/network/HSTOutputStream.h"

class HSTMultipartMimeStreamEncoder {
public:
    HSTMultipartMimeStreamEncoder(HSTOutputStream* stream, std::optional<std::string> boundary);

    static std::string generateBoundary();
    static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);

    void encode(const std::function<void()>& parts);

    // Encodes in memory under a new boundary: runs parts with the encoder, then sets the
    // request's "Content-Type" and "Content-Length" and makes the bytes its body.
    static void populateRequest(CRKURLRequest& request,
                                const std::function<void(HSTMultipartMimeStreamEncoder&)>& parts);
    void beginEncoding();
    void endEncoding();

    void addValue(const std::optional<std::string>& value, const std::string& fieldName);
    void addFileData(const std::string& data, const std::string& fileName,
                     const std::optional<std::string>& mimeType, const std::string& fieldName);
    // Reads the regular file at path whole (at most maxBytes; a link, a FIFO or a larger file
    // is refused with a log line and makes no part).
    void addFile(const std::string& path, const std::string& fileName,
                 const std::optional<std::string>& mimeType, const std::string& fieldName,
                 std::uint64_t maxBytes = kMaximumFileSize);

    void writeData(const std::string& data);
    bool writeBytes(const std::uint8_t* bytes, size_t length);

    std::string headerData() const;
    std::string footerData() const;
    std::string contentTypeHTTPHeaderValue() const;
    std::string contentLengthHTTPHeaderValue() const;

    std::uint64_t length() const { return length_; }
    void setLength(std::uint64_t length) { length_ = length; }
    // The bytes the parts since beginEncoding should have made.
    std::uint64_t expectedLength() const { return expectedLength_; }
    // True when since beginEncoding the stream did not open, took fewer bytes than it was
    // given, or could not keep them when closed: the body is incomplete.
    bool failed() const { return failed_; }
    const std::string& boundary() const { return boundary_; }

    // The size of the ranges a large data object is written in.
    static constexpr size_t kRangeSize = 64 * 1024;
    // The largest file addFile reads unless told otherwise.
    static constexpr std::uint64_t kMaximumFileSize = 256ull * 1024 * 1024;

private:
    std::uint64_t length_ = 0;
    std::uint64_t expectedLength_ = 0;
    bool failed_ = false;
    std::string boundary_;
    HSTOutputStream* stream_;
};
