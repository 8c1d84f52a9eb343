#pragma once
// One-line diagnostics of the kits to the console (standard error), the way the system log takes
// them. A sink can be installed to capture the lines (the tests do); it then replaces the console.
//
// A line is written with a line feed after it, unless it ends in one already.
//
// Thread: any; lines are written whole.

#include <functional>
#include <string>

namespace platform {

void consoleLog(const std::string& line);

// Installs a sink for every later line; an empty function restores the console.
void setConsoleSink(std::function<void(const std::string&)> sink);

}  // namespace platform
