// Rules every crash-time function keeps: it cannot throw, and it leaves errno as it found it (a
// handler may interrupt code between a failing call and its errno check). The failing calls are
// the interesting ones: they are the ones that set errno underneath.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <utility>

#include "platform/crash/CrashFile.h"
#include "platform/crash/CrashLog.h"
#include "platform/crash/CrashWriter.h"
#include "platform/crash/MonotonicClock.h"
#include "platform/crash/SafeMemory.h"
#include "platform/crash/ScopedErrno.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace crash = platform::crash;

using Writer = crash::CrashWriter;
using File = crash::CrashFile;
using std::declval;

// An exception thrown from a signal handler has nowhere sane to go, so nothing here may throw.
static_assert(noexcept(crash::writeAll(0, "", 0, nullptr)));
// Each noexcept operand is unevaluated, so these checks run nothing; they fail the build as soon
// as any listed call, constructor or move of CrashFile loses its noexcept.
static_assert(noexcept(File()));
static_assert(noexcept(File(0)));
static_assert(std::is_nothrow_destructible_v<File>);
static_assert(std::is_nothrow_move_constructible_v<File>);
static_assert(std::is_nothrow_move_assignable_v<File>);
static_assert(noexcept(declval<File&>().open("", crash::OpenMode::Append)));
static_assert(noexcept(declval<File&>().open("", crash::OpenMode::Append, 0600)));
static_assert(noexcept(declval<File&>().write("", 0)));
static_assert(noexcept(declval<File&>().close()));
static_assert(noexcept(declval<File&>().release()));
static_assert(noexcept(declval<File&>().fd()));
static_assert(noexcept(declval<File&>().isOpen()));
static_assert(noexcept(declval<File&>().error()));

// The arguments only pick the overloads to check; a null buffer and zero sizes are never used.
static_assert(noexcept(Writer(nullptr, 0, 0)));
static_assert(std::is_nothrow_destructible_v<Writer>);
static_assert(noexcept(declval<Writer&>().bytes("", 0)));
static_assert(noexcept(declval<Writer&>().character('c')));
static_assert(noexcept(declval<Writer&>().text("")));
static_assert(noexcept(declval<Writer&>().decimal(0)));
static_assert(noexcept(declval<Writer&>().unsignedDecimal(0)));
static_assert(noexcept(declval<Writer&>().hex(0, crash::HexPrefix::Without, 4)));
static_assert(noexcept(declval<Writer&>().jsonString("")));
static_assert(noexcept(declval<Writer&>().jsonString("", 0)));
static_assert(noexcept(declval<Writer&>().flush()));
static_assert(noexcept(declval<Writer&>().reset()));
static_assert(noexcept(declval<Writer&>().ok()));
static_assert(noexcept(declval<Writer&>().error()));
static_assert(noexcept(declval<Writer&>().truncated()));
static_assert(noexcept(declval<Writer&>().data()));
static_assert(noexcept(declval<Writer&>().c_str()));
static_assert(noexcept(declval<Writer&>().size()));

// ScopedErrno is checked too, as both its constructor and its destructor run inside crash-time
// code.
static_assert(noexcept(crash::readMemory(nullptr, nullptr, 0)));
static_assert(noexcept(crash::monotonicNanoseconds()));
static_assert(noexcept(crash::logLine(2, "")));
static_assert(noexcept(crash::logLine(2, "", "")));
static_assert(noexcept(crash::ScopedErrno()));
static_assert(std::is_nothrow_destructible_v<crash::ScopedErrno>);

// Written to errno before each call; reading it back unchanged shows the call put errno back,
// since a failing call that kept its own error would leave a different value.
constexpr int kUnlikelyErrno = 4242;

// The lambdas take the scratch path and the unreadable page as arguments instead of capturing
// them, so each converts to this plain function pointer.
struct Call {
    const char* name;
    void (*run)(const char* missingPath, const void* unreadable);
};

TEST(CrashTimeRulesTest, FailingCallsLeaveErrnoAlone) {
    const Call calls[] = {
        {"writeAll to a closed descriptor",
         [](const char*, const void*) {
             char bytes[1] = {'x'};
             // -5 is never a valid descriptor, so the write fails and sets errno underneath.
             crash::writeAll(-5, bytes, 1);
         }},
        {"open in a missing directory",
         [](const char* missingPath, const void*) {
             crash::CrashFile file;
             // The parent directory "missing" is never created, so the open fails whatever the
             // mode.
             file.open(missingPath, crash::OpenMode::CreateExclusive);
         }},
        {"close of a bad descriptor",
         [](const char*, const void*) { crash::CrashFile(-5).close(); }},
        {"writer flushing to a full device",
         [](const char*, const void*) {
             // Writes to /dev/full fail with ENOSPC, so the flush below is a failing call.
             crash::CrashFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
             char buffer[8];
             crash::CrashWriter writer(buffer, sizeof buffer, full.fd());
             // A single byte in an 8-byte buffer stays buffered until flush forces the failing
             // write.
             writer.text("x").flush();
         }},
        {"logLine to a full device",
         [](const char*, const void*) {
             crash::CrashFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
             crash::logLine(full.fd(), "x");
         }},
        {"readMemory of a protected page",
         [](const char*, const void* unreadable) {
             char copy[8];
             // The page is mapped PROT_NONE, so any read of it fails.
             crash::readMemory(unreadable, copy, sizeof copy);
         }},
        {"monotonic clock", [](const char*, const void*) { crash::monotonicNanoseconds(); }},
    };

    testsupport::ScratchDirectory scratch;
    const std::string missingPath = scratch.sub("missing/file");
    // One page with no access rights, shared by every case and unmapped after the loop.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* unreadable = ::mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);

    for (const Call& c : calls) {
        int errnoAfter = 0;
        // The harness also fails the case, labelled with its name, if the call touches the heap.
        crashtest::expectNoHeapUse(
            [&] {
                // errno is set and read inside the lambda, right around the call, so nothing the
                // harness does between them can change it.
                errno = kUnlikelyErrno;
                c.run(missingPath.c_str(), unreadable);
                errnoAfter = errno;
            },
            c.name);
        EXPECT_EQ(errnoAfter, kUnlikelyErrno) << c.name;
    }
    ::munmap(unreadable, page);
}

}  // namespace
