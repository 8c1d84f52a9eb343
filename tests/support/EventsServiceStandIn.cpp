#include "tests/support/EventsServiceStandIn.h"

#include <strings.h>
#include <zlib.h>

#include <cstring>

namespace testsupport {

namespace {

// The value of a parameter ("name", "filename", "boundary") in a header value; nothing if absent.
std::optional<std::string> parameter(const std::string& headerValue, const std::string& name) {
    // A name only counts where it opens the value or follows ' ' or ';'. Looking for name in
    // `form-data; filename="a.gz"; name="log"` first hits the "name=" inside filename, preceded by
    // 'e', steps one character on, and then returns log.
    const std::string quoted = name + "=\"";
    size_t at = 0;
    while ((at = headerValue.find(name + "=", at)) != std::string::npos) {
        bool starts = at == 0 || headerValue[at - 1] == ' ' || headerValue[at - 1] == ';';
        if (!starts) {
            ++at;
            continue;
        }
        // A quoted value runs to the next quote, with no unescaping; an opening quote with no
        // closing one gives nothing.
        if (headerValue.compare(at, quoted.size(), quoted) == 0) {
            size_t end = headerValue.find('"', at + quoted.size());
            if (end == std::string::npos) return std::nullopt;
            return headerValue.substr(at + quoted.size(), end - at - quoted.size());
        }
        // An unquoted value runs to the next ';' or the end, keeping any trailing spaces.
        size_t start = at + name.size() + 1;
        size_t end = headerValue.find(';', start);
        return headerValue.substr(start,
                                  end == std::string::npos ? std::string::npos : end - start);
    }
    return std::nullopt;
}

// Stores the reason only when the caller passed somewhere to put it.
bool fail(std::string* error, const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
}

}  // namespace

std::vector<std::string> EventsPackagePart::lines() const {
    std::vector<std::string> out;
    if (!uncompressed) return out;
    size_t start = 0;
    // Splitting stops once start reaches the end, so a final "\n" adds no empty line: "a\n\nb\n"
    // gives a, an empty line, and b.
    while (start < uncompressed->size()) {
        size_t end = uncompressed->find('\n', start);
        if (end == std::string::npos) end = uncompressed->size();
        out.push_back(uncompressed->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::string> gunzip(const std::string& data, std::string* error) {
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        fail(error, "inflateInit2 failed");
        return std::nullopt;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int status = Z_OK;
    // Each round inflates into the emptied buffer and keeps what it produced; Z_BUF_ERROR with no
    // input left means the input ended before the stream did.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // zlib stops at the end of the first gzip member, so any leftover input, a second concatenated
    // member included, counts as trailing bytes.
    bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) {
        fail(error, status == Z_STREAM_END ? "bytes after the gzip stream"
                                           : "damaged or truncated gzip stream");
        return std::nullopt;
    }
    return out;
}

std::string gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int status = Z_OK;
    // The whole input is given at once with Z_FINISH; deflate is called again with an emptied
    // buffer until it reports the stream's end, so larger output comes out over several rounds.
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = deflate(&stream, Z_FINISH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    deflateEnd(&stream);
    return out;
}

std::optional<std::vector<EventsPackagePart>> parseMultipartBody(const std::string& body,
                                                                 const std::string& boundary,
                                                                 std::string* error) {
    if (boundary.empty()) {
        fail(error, "no boundary");
        return std::nullopt;
    }
    const std::string delimiter = "--" + boundary;
    size_t at = body.find(delimiter);
    if (at == std::string::npos) {
        fail(error, "the boundary does not occur in the body");
        return std::nullopt;
    }
    std::vector<EventsPackagePart> parts;
    for (;;) {
        at += delimiter.size();
        // A closing delimiter straight after the first one yields an empty list, not an error.
        if (body.compare(at, 2, "--") == 0) return parts;  // the closing delimiter
        if (body.compare(at, 2, "\r\n") != 0) {
            fail(error, "a delimiter is not followed by a line end");
            return std::nullopt;
        }
        at += 2;
        size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos) {
            fail(error, "a part's headers do not end");
            return std::nullopt;
        }
        EventsPackagePart part;
        size_t line = at;
        // Going up to headersEnd + 2 takes in the last header line, whose CRLF is the first half
        // of the blank-line CRLFCRLF; lines without a colon are ignored, and a repeated header
        // overwrites the earlier one.
        while (line < headersEnd + 2) {
            size_t end = body.find("\r\n", line);
            std::string header = body.substr(line, end - line);
            line = end + 2;
            size_t colon = header.find(':');
            if (colon == std::string::npos) continue;
            std::string name = header.substr(0, colon);
            std::string value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (strcasecmp(name.c_str(), "Content-Disposition") == 0) {
                part.fieldName = parameter(value, "name").value_or("");
                part.fileName = parameter(value, "filename").value_or("");
            } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
                part.contentType = value;
            }
        }
        size_t dataStart = headersEnd + 4;
        // The CRLF before a delimiter belongs to the delimiter, so it is not part of the data.
        size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string::npos) {
            fail(error, "a part does not end with a delimiter");
            return std::nullopt;
        }
        part.data = body.substr(dataStart, next - dataStart);
        // A part counts as gzip only by its first two bytes, the gzip magic, whatever its
        // Content-Type says; one damaged stream fails the whole body.
        if (part.data.size() >= 2 && static_cast<unsigned char>(part.data[0]) == 0x1f &&
            static_cast<unsigned char>(part.data[1]) == 0x8b) {
            std::string reason;
            part.uncompressed = gunzip(part.data, &reason);
            if (!part.uncompressed) {
                fail(error, "part \"" + part.fieldName + "\": " + reason);
                return std::nullopt;
            }
        }
        parts.push_back(std::move(part));
        // Skipping only the CRLF leaves at on the next delimiter, which the loop's first step
        // passes over.
        at = next + 2;
    }
}

std::optional<std::vector<EventsPackagePart>> parseEventsPackage(const RecordedRequest& request,
                                                                 std::string* error) {
    std::string contentType = request.header("Content-Type");
    // A case-sensitive prefix test: "multipart/form-data; boundary=x" passes. A Content-Type
    // without a boundary reaches parseMultipartBody with an empty one and fails there.
    if (contentType.rfind("multipart/form-data", 0) != 0) {
        fail(error, "not a multipart/form-data body: \"" + contentType + "\"");
        return std::nullopt;
    }
    return parseMultipartBody(request.body, parameter(contentType, "boundary").value_or(""), error);
}

// The members are built in declaration order, which this chain needs: the identity is issued by
// the authority, and the server takes its TLS configuration from the identity.
EventsServiceStandIn::EventsServiceStandIn(std::chrono::seconds lifetime)
    : authority_("Orvane Events Test Root"),
      identity_(authority_.issueServerIdentity("events")),
      server_(identity_.tlsConfig(), lifetime) {
    // The reply used whenever no queued reply is left.
    server_.setDefaultReply({202, {{"Content-Type", "application/json"}}, "{}"});
}

std::string EventsServiceStandIn::eventsUrl() const {
    return server_.baseUrl() + kEventsServicePath;
}

}  // namespace testsupport
