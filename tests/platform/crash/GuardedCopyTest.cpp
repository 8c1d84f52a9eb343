// Plain copies whose faults the fault handler turns into a false answer. Each case runs in a
// child process, since a fault that is not recovered ends the process that made it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/crash/GuardedCopy.h"
#include "tests/support/ScratchDirectory.h"

// The first load of the copy (its faults are the ones recovered).
extern "C" const char orvane_guarded_copy_loads[];

namespace {

using platform::crash::GuardedCopies;

void recoveringHandler(int signal, siginfo_t* info, void* context) {
    if (platform::crash::recoverGuardedCopyFault(signal, info, context)) return;
    ::_exit(100 + signal);  // a fault nobody recovered
}

void otherHandler(int signal, siginfo_t*, void*) {
    ::_exit(100 + signal);
}

void install(int signal, void (*handler)(int, siginfo_t*, void*), int flags = SA_SIGINFO) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = handler;
    action.sa_flags = flags;
    ::sigaction(signal, &action, nullptr);
}

// Runs body in a child; answers what it wrote to the pipe (empty when all went well), or how it
// ended when it did not finish.
std::string inChild(const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe(ends) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        ::close(ends[0]);
        const std::string failure = body();
        if (!failure.empty() && ::write(ends[1], failure.data(), failure.size()) < 0) _exit(2);
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return said + " killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return said + " exit " + std::to_string(WEXITSTATUS(status));
    return said;
}

bool blocked(int signal) {
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

TEST(GuardedCopyTest, CopiesWhatIsReadableAndAnswersFalseWhereALoadFaults) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.path() + "/one-page";
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::string failure = inChild([&]() -> std::string {
        platform::crash::registerRecoveringFaultHandler(recoveringHandler);
        install(SIGSEGV, recoveringHandler);
        install(SIGBUS, recoveringHandler);
        // A walk may run where its thread blocks both (inside the handler of one of them).
        sigset_t faults;
        sigemptyset(&faults);
        sigaddset(&faults, SIGSEGV);
        sigaddset(&faults, SIGBUS);
        ::sigprocmask(SIG_BLOCK, &faults, nullptr);

        // Readable, PROT_NONE, unmapped; then a file of one page mapped over two (SIGBUS past
        // its end).
        auto* pages = static_cast<char*>(
            ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (long i = 0; i < page; ++i) pages[i] = static_cast<char>(i * 7);
        ::mprotect(pages + page, page, PROT_NONE);
        ::munmap(pages + 2 * page, page);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, page) != 0) return "no file";
        auto* file = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0));
        if (pages == MAP_FAILED || file == MAP_FAILED) return "no mapping";

        GuardedCopies span;
        if (!platform::crash::beginGuardedCopies(&span)) return "no span";
        if (blocked(SIGSEGV) || blocked(SIGBUS)) return "still blocked in the span";
        static const char literal[] = "read-only data, thirty-one byte";
        struct Case {
            const char* what;
            const char* source;
            std::size_t size;
            bool readable;
        };
        const Case cases[] = {
            {"read-only data", literal, sizeof literal, true},
            {"a word", pages + 64, 8, true},
            {"a byte", pages + 3, 1, true},
            {"words and bytes", pages + 5, 13, true},
            {"the whole readable page", pages, static_cast<std::size_t>(page), true},
            {"nothing, anywhere", pages + 2 * page, 0, true},
            {"a word of the protected page", pages + page, 8, false},
            {"a byte of the protected page", pages + page + 1, 1, false},
            {"into the protected page", pages + page - 8, 16, false},
            {"the unmapped page", pages + 2 * page, 8, false},
            {"past the end of the file", file + page, 8, false},
            {"the file's page", file, 8, true},
        };
        for (int round = 0; round < 2; ++round) {  // a recovered fault leaves no trace behind
            for (const Case& c : cases) {
                char copy[8192] = {};
                if (platform::crash::guardedCopy(copy, c.source, c.size) != c.readable) {
                    return std::string(c.what) + (c.readable ? ": refused" : ": claimed readable");
                }
                if (c.readable && std::memcmp(copy, c.source, c.size) != 0) {
                    return std::string(c.what) + ": copy differs";
                }
            }
        }
        platform::crash::endGuardedCopies(&span);
        if (!blocked(SIGSEGV) || !blocked(SIGBUS)) return "the mask was not put back";
        return "";
    });
    EXPECT_EQ(failure, "");
}

// A span begins only where the faults would reach a handler that recovers them.
TEST(GuardedCopyTest, NoSpanUnlessBothFaultSignalsReachARecoveringHandler) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool begins;
    };
    const Case cases[] = {
        {"the default actions", [] {}, false},
        {"a recovering handler for both",
         [] {
             platform::crash::registerRecoveringFaultHandler(recoveringHandler);
             install(SIGSEGV, recoveringHandler);
             install(SIGBUS, recoveringHandler);
         },
         true},
        {"a recovering handler never registered",
         [] {
             install(SIGSEGV, recoveringHandler);
             install(SIGBUS, recoveringHandler);
         },
         false},
        {"another handler over the recovering one for SIGBUS",
         [] {
             platform::crash::registerRecoveringFaultHandler(recoveringHandler);
             install(SIGSEGV, recoveringHandler);
             install(SIGBUS, otherHandler);
         },
         false},
        {"the recovering function installed without SA_SIGINFO",
         [] {
             platform::crash::registerRecoveringFaultHandler(recoveringHandler);
             install(SIGSEGV, recoveringHandler, 0);
             install(SIGBUS, recoveringHandler);
         },
         false},
    };
    for (const Case& c : cases) {
        const std::string failure = inChild([&]() -> std::string {
            c.prepare();
            GuardedCopies span;
            const bool began = platform::crash::beginGuardedCopies(&span);
            platform::crash::endGuardedCopies(&span);
            if (began != c.begins) return began ? "began" : "did not begin";
            return "";
        });
        EXPECT_EQ(failure, "") << c.what;
    }
}

// Only a fault the kernel raised at the copy's loads is answered for: the same signal sent to a
// thread standing there, another signal, or a fault elsewhere is left to the handler.
TEST(GuardedCopyTest, OnlyTheCopysOwnFaultsAreRecovered) {
    const auto inCopy = reinterpret_cast<greg_t>(orvane_guarded_copy_loads);
    const auto elsewhere = reinterpret_cast<greg_t>(&recoveringHandler);
    struct Case {
        const char* what;
        int signal;
        int code;
        greg_t at;
        bool recovered;
    };
    const Case cases[] = {
        {"an unmapped address in the copy", SIGSEGV, SEGV_MAPERR, inCopy, true},
        {"a protected page in the copy", SIGSEGV, SEGV_ACCERR, inCopy, true},
        {"a file's end in the copy", SIGBUS, BUS_ADRERR, inCopy, true},
        {"SIGSEGV sent by tgkill", SIGSEGV, SI_TKILL, inCopy, false},
        {"SIGSEGV sent by kill", SIGSEGV, SI_USER, inCopy, false},
        {"another signal", SIGILL, ILL_ILLOPC, inCopy, false},
        {"a fault elsewhere", SIGSEGV, SEGV_MAPERR, elsewhere, false},
    };
    for (const Case& c : cases) {
        siginfo_t info{};
        info.si_signo = c.signal;
        info.si_code = c.code;
        ucontext_t context{};
        context.uc_mcontext.gregs[REG_RIP] = c.at;
        EXPECT_EQ(platform::crash::recoverGuardedCopyFault(c.signal, &info, &context), c.recovered)
            << c.what;
        EXPECT_EQ(context.uc_mcontext.gregs[REG_RIP] != c.at, c.recovered) << c.what;
    }
}

}  // namespace
