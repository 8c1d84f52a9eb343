#pragma once
// Drops the console lines of the code a fuzzer drives: its refusals of bad input would otherwise
// flood the run's output. Call at the start of each input; only the first call acts.
// Thread: the fuzzer's.

#include <string>

#include "platform/runtime/ConsoleLog.h"

namespace testsupport {

inline void quietConsole() {
    static const bool quiet = [] {
        platform::setConsoleSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
}

}  // namespace testsupport
