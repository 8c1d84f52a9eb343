/*
 * Writes a multipart/form-data body through an output stream, keeping two byte counts and a
 * failure flag. beginEncoding() resets the counts and writes the MIME header, the add methods each
 * write one part, and endEncoding() writes the closing boundary and closes the stream. encode()
 * wraps these calls around a callback, and populateRequest() runs the whole sequence in memory and
 * copies the result onto a request. Every write passes through writeData() or writeBytes(), which
 * add to expectedLength_ and add to length_ only what the stream accepted.
 */
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "kits/host/HSTConsole.h"
#include "kits/host/network/HSTMemoryOutputStream.h"
#include "platform/os/Digest.h"
#include "platform/os/RegularFile.h"

HSTMultipartMimeStreamEncoder::HSTMultipartMimeStreamEncoder(HSTOutputStream* stream,
                                                             std::optional<std::string> boundary)
    : boundary_(boundary ? *boundary : generateBoundary()), stream_(stream) {}

std::string HSTMultipartMimeStreamEncoder::generateBoundary() {
    return platform::uuidString(platform::randomUuidBytes(), /*upperCase=*/true);
}

std::string HSTMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
    const std::string& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

std::string HSTMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
    return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string HSTMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
    // Counts only bytes the stream accepted. For example, with boundary "B" and no parts, the body
    // is the 19-byte header plus the 7-byte "--B--\r\n", giving "26".
    return std::to_string(length_);
}

std::string HSTMultipartMimeStreamEncoder::headerData() const {
    return "MIME-Version: 1.0\r\n";
}

std::string HSTMultipartMimeStreamEncoder::footerData() const {
    return "--" + boundary_ + "--\r\n";
}

void HSTMultipartMimeStreamEncoder::encode(const std::function<void()>& parts) {
    beginEncoding();
    if (parts) parts();
    endEncoding();
}

void HSTMultipartMimeStreamEncoder::populateRequest(
    CRKURLRequest& request, const std::function<void(HSTMultipartMimeStreamEncoder&)>& parts) {
    HSTMemoryOutputStream stream;
    HSTMultipartMimeStreamEncoder encoder(&stream, generateBoundary());
    encoder.encode([&] {
        if (parts) parts(encoder);
    });
    request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
    request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
    // Content-Length comes from length_, which for a memory stream always matches the body size
    // because its writes never fall short.
    request.httpBody = stream.data();
}

void HSTMultipartMimeStreamEncoder::beginEncoding() {
    length_ = 0;
    expectedLength_ = 0;
    // A null or unopenable stream sets failed_, but the header is still counted in
    // expectedLength_, because writeData treats a null stream as a failed write.
    failed_ = stream_ == nullptr || !stream_->open();
    writeData(headerData());
}

void HSTMultipartMimeStreamEncoder::endEncoding() {
    writeData(footerData());
    // The footer is written before the stream is closed, so a close failure also covers the footer
    // bytes.
    if (stream_ != nullptr && !stream_->close()) failed_ = true;
}

void HSTMultipartMimeStreamEncoder::addValue(const std::optional<std::string>& value,
                                             const std::string& fieldName) {
    // An empty value is allowed and makes a part with an empty body; only a missing value or an
    // empty field name skips the part.
    if (!value || fieldName.empty()) {
        HSTConsoleLog(fmt::format("[KitHost] name ({}) or value ({}) is invalid", fieldName,
                                  value ? *value : std::string("(null)")));
        return;
    }
    writeData(
        fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n"
                    "Content-Type: text/plain\r\n\r\n{}\r\n",
                    boundary_, fieldName, *value));
}

void HSTMultipartMimeStreamEncoder::addFileData(const std::string& data,
                                                const std::string& fileName,
                                                const std::optional<std::string>& mimeType,
                                                const std::string& fieldName) {
    // An empty payload is skipped with a log line, so a part never has an empty file body.
    if (data.empty()) {
        HSTConsoleLog(
            fmt::format("[KitHost] Unable to MIME encode data with zero length ({})", fieldName));
        return;
    }
    if (fieldName.empty() || fileName.empty()) {
        HSTConsoleLog(
            fmt::format("[KitHost] name ({}) or fieldname ({}) is invalid", fieldName, fileName));
        return;
    }
    std::string header =
        fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n",
                    boundary_, fieldName, fileName);
    // Only a given MIME type adds the Content-Transfer-Encoding line.
    if (mimeType) {
        header +=
            fmt::format("Content-Type: {}\r\nContent-Transfer-Encoding: binary\r\n\r\n", *mimeType);
    } else {
        header += "Content-Type: application/octet-stream\r\n\r\n";
    }
    writeData(header);
    writeData(data);
    writeData("\r\n");
}

void HSTMultipartMimeStreamEncoder::addFile(const std::string& path, const std::string& fileName,
                                            const std::optional<std::string>& mimeType,
                                            const std::string& fieldName, std::uint64_t maxBytes) {
    // A file that cannot be read makes no part (the zero-length line) rather than failing the
    // whole body.
    platform::RegularFileRead read = platform::readRegularFile(path, maxBytes);
    // A missing file is not logged here; its empty bytes reach addFileData, which logs the
    // zero-length line instead.
    if (!read.ok() && read.outcome != platform::RegularFileRead::Outcome::Missing) {
        HSTConsoleLog(fmt::format("[KitHost] Refused to read {}: {}", path, read.reason));
    }
    addFileData(read.bytes, fileName, mimeType, fieldName);
}

void HSTMultipartMimeStreamEncoder::writeData(const std::string& data) {
    expectedLength_ += data.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // Writes in ranges of kRangeSize bytes. For example, 150 KiB goes out as 64, 64 and 22 KiB; if
    // the second write falls short, length_ grows by 64 KiB while expectedLength_ has already
    // grown by the full 150 KiB.
    for (size_t offset = 0; offset < data.size(); offset += kRangeSize) {
        size_t count = std::min(kRangeSize, data.size() - offset);
        long written = stream_ != nullptr ? stream_->write(bytes + offset, count) : -1;
        if (written < 0 || static_cast<size_t>(written) != count) {
            HSTConsoleLog("[KitHost] Failed to write data to stream");
            failed_ = true;
            return;
        }
        length_ += count;
    }
}

// Unlike writeData, this issues one write for the whole buffer and reports success to the caller.
bool HSTMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, size_t length) {
    expectedLength_ += length;
    long written = stream_ != nullptr ? stream_->write(bytes, length) : -1;
    if (written < 0 || static_cast<size_t>(written) != length) {
        HSTConsoleLog("[KitHost] Failed to write bytes to stream");
        failed_ = true;
        return false;
    }
    length_ += length;
    return true;
}
