#pragma once
// What a skipped test means, for every test executable.
//
// A test that needs something the machine lacks skips with its reason. CTest shows such an
// executable as skipped, not passed: runAllTests() ends with kSkippedExitCode when every case
// that ran passed and at least one was skipped (orvane_add_test sets it as SKIP_RETURN_CODE; a
// failure elsewhere in the executable still fails it).
//
// What scripts/install-deps.sh installs, CI has: there a missing tool is a broken machine, not a
// reason to skip. ORVANE_SKIP_UNLESS_PROVIDED() skips on a developer's machine and fails where
// skips are failures: in CI (CI=true, as CI services set it) or with ORVANE_TEST_NO_SKIP=1.
// A plain GTEST_SKIP() stays for what CI cannot provide either (root, a sound card, IPv6).
// Thread: the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline constexpr int kSkippedExitCode = 77;

inline bool skipsAreFailures() {
    const char* noSkip = std::getenv("ORVANE_TEST_NO_SKIP");
    if (noSkip && *noSkip && std::strcmp(noSkip, "0") != 0) return true;
    const char* ci = std::getenv("CI");
    return ci && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

inline const char* skipPrefix() {
    return skipsAreFailures() ? "not skipped here (CI provides what this test needs): " : "";
}

// RUN_ALL_TESTS() with skips told apart: 0 all passed, 1 a failure, kSkippedExitCode none failed
// and some were skipped.
inline int runAllTests() {
    const int failed = RUN_ALL_TESTS();
    if (failed != 0) return failed;
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExitCode : 0;
}

}  // namespace testsupport

// Returns from the test (or SetUp) as GTEST_SKIP() does; a fatal failure where skips are
// failures. Stream the reason into it.
#define ORVANE_SKIP_UNLESS_PROVIDED()                                                       \
    return ::testing::internal::AssertHelper(                                               \
               ::testsupport::skipsAreFailures() ? ::testing::TestPartResult::kFatalFailure \
                                                 : ::testing::TestPartResult::kSkip,        \
               __FILE__, __LINE__, ::testsupport::skipPrefix()) = ::testing::Message()
