// The look at the fatal signals' handlers after start-up: a handler another library installed
// over the kit's is named on the console, by signal and by the loader's symbol for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "kits/crash/CRKSignalCheck.h"
#include "platform/runtime/ConsoleLog.h"
#include "tests/kits/crash/UserLoggingTestRig.h"
#include "tests/support/ScratchDirectory.h"

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the check in a child with the kit's handlers installed, after takeOver has changed some
// of them; answers the console lines it printed.
std::vector<std::string> consoleAfter(void (*takeOver)()) {
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    const std::string console = scratch.sub("console.txt");
    const auto end = userlogtest::runWithContext(report, {}, [&] {
        std::ofstream out(console);
        platform::setConsoleSink([&out](const std::string& line) { out << line << '\n'; });
        takeOver();
        CRKSignalCheckHandlers();
        out.flush();
        return 0;
    });
    EXPECT_FALSE(end.timedOut);
    EXPECT_TRUE(end.exited && end.exitCode == 0) << "exit code " << end.exitCode;
    return linesOf(console);
}

TEST(CRKSignalCheckTest, NamesEveryFatalSignalAnotherHandlerTookOver) {
    EXPECT_EQ(consoleAfter([] {}), std::vector<std::string>{}) << "all the kit's own";

    const auto lines = consoleAfter([] {
        // A library function the loader can name, and a disposition that is no function at all.
        struct sigaction foreign {};
        foreign.sa_handler = reinterpret_cast<void (*)(int)>(&::abort);
        ::sigaction(SIGBUS, &foreign, nullptr);
        ::signal(SIGSYS, SIG_DFL);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[CrashKit] The signal SIGBUS has a non-CrashKit handler (abort).  This "
                         "will interfere with reporting.",
                         "[CrashKit] The signal SIGSYS has a non-CrashKit handler ((null)).  "
                         "This will interfere with reporting.",
                     }));
}

TEST(CRKSignalCheckTest, SaysNothingBeforeTheKitHasStarted) {
    std::vector<std::string> lines;
    platform::setConsoleSink([&lines](const std::string& line) { lines.push_back(line); });
    CRKSignalCheckHandlers();
    platform::setConsoleSink({});
    EXPECT_TRUE(lines.empty());
}

}  // namespace
