// What a test starts ends with it, however the test ends: a helper program started through
// ChildProcess is gone once the process that started it dies, by a crash, an abort or a kill,
// without its destructor having run. The "test" is a forked child; this process adopts what it
// leaves behind (a subreaper) so that it can tell how that ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/PollUntil.h"

namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, EndsWithTheTestThatStartedItHoweverThatDies) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const int death : {SIGSEGV, SIGABRT, SIGKILL, 0}) {
        SCOPED_TRACE(death == 0 ? std::string("_Exit") : std::string(strsignal(death)));
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t test = ::fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            ::close(pipeFds[0]);
            // A server that would run for a minute, and the test dies under it.
            testsupport::ChildProcess server({"sleep", "60"}, {}, {}, "/dev/null", "/dev/null");
            const pid_t pid = server.pid();
            if (::write(pipeFds[1], &pid, sizeof pid) != sizeof pid) std::_Exit(1);
            if (death == 0) std::_Exit(0);
            ::signal(death, SIG_DFL);
            ::raise(death);
            std::_Exit(1);
        }
        ::close(pipeFds[1]);
        pid_t server = -1;
        const bool read = ::read(pipeFds[0], &server, sizeof server) == sizeof server;
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(test, &status, 0), test);
        ASSERT_TRUE(read && server > 0) << "the server could not be started";
        // Orphaned, the server is this process's child now.
        int serverStatus = 0;
        const bool ended = testsupport::pollUntil(
            [&] { return ::waitpid(server, &serverStatus, WNOHANG) == server; }, 5000ms);
        if (!ended) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
        EXPECT_TRUE(ended) << "the server outlived the test";
        EXPECT_TRUE(WIFSIGNALED(serverStatus) && WTERMSIG(serverStatus) == SIGKILL);
    }
}

}  // namespace
