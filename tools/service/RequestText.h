#pragma once
// Text taken from a request before it reaches the routing: what a request head says about the
// body that follows it, the path a request target names, and the form in which request text is
// written to the log.
//
// Thread: any (no state).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// A Content-Length value: decimal digits only, after any spaces or tabs, up to the largest signed
// 64-bit size (peers that keep sizes signed would read more as negative). Nothing for a sign, a
// list, letters, an empty value, a larger number, or spaces after the digits: HTTP allows those,
// but the HTTP library behind the service does not read past them, so they are refused alike.
std::optional<std::uint64_t> contentLengthValue(std::string_view value);

// The head of a request (request line and header lines up to the empty line), as far as it has
// arrived. Lines may end in CRLF or a bare LF; empty lines before the request line are skipped;
// a line beginning with a space or tab continues the header before it.
struct RequestHead {
    size_t size = 0;  // bytes through the empty line that ends the head; 0 while that is not in
    std::string_view method;
    std::string_view target;  // as sent, query included
    // Where the body ends cannot be told for sure: a Content-Length that contentLengthValue
    // refuses, two that disagree, or one beside a Transfer-Encoding. Readers that settle such a
    // head differently are how a body is smuggled past one of them.
    bool ambiguousLength = false;
};

// The head at the start of `received`; views into `received`.
RequestHead scannedRequestHead(std::string_view received);

// The target without its leading slash, "%HH" escapes decoded. Bytes come out as they were
// sent, NUL and control bytes included: the path is compared with the endpoint names, never
// used as a file name or as SQL.
std::string decodedTargetPath(std::string_view target);

// The text with every byte outside printable ASCII, and the backslash, written as "\xHH", so a
// log line stays one line whatever a client sends and shows everything it sent.
std::string escapedForLog(std::string_view text);

// A request's line in the log: method, path (without its leading slash, as decodedTargetPath
// gives it) and status, escaped.
std::string requestLogText(std::string_view method, std::string_view path, int status);

}  // namespace service
