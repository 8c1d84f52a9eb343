#pragma once
// The application's diagnostics on the console: each call writes one whole line to standard
// error (the line break is added here). The formatting form takes fmt's syntax; a plain line
// is written as it stands, braces and all. A sink can be installed to capture the lines (the
// tests do); it then replaces the console. The kits keep their own console log.
//
// Thread: any; lines are written whole.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

void appLog(std::string_view line);

template <typename... Args>
void appLog(fmt::format_string<Args...> format, Args&&... args) {
    appLog(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Installs a sink for every later line; an empty function restores the console.
void setAppLogSink(std::function<void(const std::string&)> sink);

}  // namespace platform
