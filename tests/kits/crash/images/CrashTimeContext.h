#pragma once
// The crash context of a test process, built once by the real start-up (CRKContextInitialize)
// into a scratch report directory that lives as long as the process: the image table and the
// unwinder read the context, which a process makes only once.

#include <string>

namespace imagestest {

// The report directory of the process's context, made on first use.
const std::string& reportDirectory();

// Output of a command (stdout), for comparing with readelf.
std::string commandOutput(const std::string& command);

// The first 32 hexadecimal digits of the GNU build-id readelf -n reports for path; "" when none.
std::string readelfUUID(const std::string& path);

}  // namespace imagestest
