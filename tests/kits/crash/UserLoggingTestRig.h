#pragma once
// The rig of the user-logging and exception tests. The crash context is made once per process
// and write-protected afterwards, so each case runs in a forked child that starts the context on
// a report directory of the test's scratch folder, does its calls and leaves; the parent reads
// the record files back with the kit's own reader and checks them.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "tests/kits/crash/capture/ChildProcess.h"

namespace userlogtest {

struct Limits {
    std::uint32_t maxCustomKeys = 16;
    std::uint32_t logBufferSize = 65536;
    std::uint32_t maxCustomExceptions = 16;
    bool errorReportingEnabled = true;
    bool customExceptionsEnabled = true;
};

// Starts the context on reportPath in a child, runs body (its answer is the exit code, 0 for
// success), then waits for the logging queue to finish what the calls queued (compaction, A/B
// swaps) before the child leaves.
inline crashtest::ChildEnd runWithContext(const std::string& reportPath, const Limits& limits,
                                          const std::function<int()>& body) {
    return crashtest::runInChild([&]() -> int {
        CRKContextInitData data{};
        data.apiKey = "0123456789abcdef0123456789abcdef01234567";
        data.reportPath = reportPath.c_str();
        data.reportIdentifier = "5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59";
        data.installIdentifier = "A1B2C3D4-0000-1111-2222-333344445555";
        data.maxCustomKeys = limits.maxCustomKeys;
        data.logBufferSize = limits.logBufferSize;
        data.maxCustomExceptions = limits.maxCustomExceptions;
        data.errorReportingEnabled = limits.errorReportingEnabled;
        data.customExceptionsEnabled = limits.customExceptionsEnabled;
        if (!CRKContextInitialize(&data)) return 90;
        const int result = body();
        if (auto queue = CRKContextLoggingQueue()) queue->sync([] {});
        return result;
    });
}

inline std::string hexDecode(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string hexEncode(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// The values of one section kind in a record file, in file order; nothing when the file is
// absent.
inline std::optional<std::vector<nlohmann::json>> sectionsOf(const std::string& path,
                                                             const std::string& kind) {
    return CRKFileReadSections(path, false,
                               [&kind](nlohmann::json s) -> std::optional<nlohmann::json> {
                                   if (!s.contains(kind)) return std::nullopt;
                                   return s[kind];
                               });
}

}  // namespace userlogtest
