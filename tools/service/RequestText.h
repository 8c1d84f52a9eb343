#pragma once
// Text taken from a request before it reaches the routing: the path a request target names,
// and the form in which request text is written to the log.
//
// Thread: any (no state).

#include <string>
#include <string_view>

namespace service {

// The target without its leading slash, "%HH" escapes decoded. Bytes come out as they were
// sent, NUL and control bytes included: the path is compared with the endpoint names, never
// used as a file name or as SQL.
std::string decodedTargetPath(std::string_view target);

// The text with every byte outside printable ASCII, and the backslash, written as "\xHH", so a
// log line stays one line whatever a client sends and shows everything it sent.
std::string escapedForLog(std::string_view text);

}  // namespace service
