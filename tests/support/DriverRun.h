// Runs a test driver program through the shell and reads what it printed: its whole output, its
// exit status, and each "name=value" line it reports (a line opening with '[' is a log line of
// the kits, not a value). For tests that start a driver of their own; any thread.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

struct DriverRun {
    std::map<std::string, std::string> values;
    std::string output;
    int status = -1;  // pclose()'s status; -1 where the driver could not be started
};

inline DriverRun runDriverCommand(const std::string& command) {
    DriverRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line[0] != '[')
            run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

}  // namespace testsupport
