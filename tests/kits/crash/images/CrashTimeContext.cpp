/*
 * Starts the process's crash context once, in a scratch directory owned by a function-local
 * static, and gives tests two helpers for checking results against readelf. One helper runs a
 * shell command and collects its standard output. The other takes the GNU build-id that readelf -n
 * prints and shapes it to 32 hexadecimal digits.
 */
#include "tests/kits/crash/images/CrashTimeContext.h"

#include <stdio.h>

#include <filesystem>
#include <regex>

#include "kits/crash/CRKContextInitialize.h"
#include "tests/support/ScratchDirectory.h"

namespace imagestest {

const std::string& reportDirectory() {
    // Made once and kept until the process exits, like the context started in it; the scratch
    // folder is removed then.
    struct ProcessReportDirectory {
        // The members below are built before this body runs, so path already names the scratch
        // subfolder when create_directories makes it.
        ProcessReportDirectory() {
            std::filesystem::create_directories(path);
            CRKContextInitData data{};
            data.apiKey = "0123456789abcdef0123456789abcdef01234567";
            data.reportPath = path.c_str();
            data.reportIdentifier = "5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59";
            data.installIdentifier = "A1B2C3D4-0000-1111-2222-333344445555";
            data.logBufferSize = 65536;
            data.maxCustomKeys = 16;
            CRKContextInitialize(&data);
        }
        testsupport::ScratchDirectory scratch;
        std::string path = scratch.sub("active/run");
    };
    // A function-local static is built on the first call only, so CRKContextInitialize runs once
    // per process.
    static const ProcessReportDirectory directory;
    return directory.path;
}

std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen gives empty output, the same result as a command that prints nothing.
    if (!pipe) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

std::string readelfUUID(const std::string& path) {
    // stderr is discarded so only the notes text is searched, and the path is single-quoted for
    // the shell.
    const std::string notes = commandOutput("readelf -n '" + path + "' 2>/dev/null");
    std::smatch match;
    static const std::regex buildId("Build ID: ([0-9a-f]+)");
    if (!std::regex_search(notes, match, buildId)) return {};
    // A 20-byte build-id prints as 40 digits and is cut to 32. An 8-byte one prints as 16 digits
    // and is padded with '0' to 32.
    std::string digits = match[1].str().substr(0, 32);
    digits.resize(32, '0');
    return digits;
}

}  // namespace imagestest
