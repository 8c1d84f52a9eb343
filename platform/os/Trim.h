#pragma once
// The text of a line without its surrounding blanks (spaces, tabs, CR, LF): the adapters that
// read "key: value" lines (HTTP headers, /proc and /sys files) compare and keep values this way.
//
// Thread: any thread.
#include <string>
#include <string_view>

namespace platform {

inline std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace platform
