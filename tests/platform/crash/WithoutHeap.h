#pragma once
// Runs a piece of crash-time code inside a NoAllocationSection and fails the test when it touched
// the heap. The body should only call the code under test and keep results in locals; checks go
// after it, since a failing gtest check allocates its message.

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/support/AllocationTripwire.h"

namespace crashtest {

template <class Body>
void expectNoHeapUse(Body&& body, const char* what = "") {
    std::size_t allocations = 0;
    std::size_t releases = 0;
    {
        testsupport::NoAllocationSection section;
        body();
        allocations = section.allocations();
        releases = section.releases();
    }
    // Without the tripwire (sanitizer builds) the counts are always zero and prove nothing;
    // the tripwire's own test reports that as a skip.
    if (!testsupport::NoAllocationSection::armed()) return;
    EXPECT_EQ(allocations, 0u) << what << ": allocated during a crash-time call";
    EXPECT_EQ(releases, 0u) << what << ": freed memory during a crash-time call";
}

}  // namespace crashtest
