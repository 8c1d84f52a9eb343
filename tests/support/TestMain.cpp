// main() for GoogleTest executables without a main of their own: the executable runs in an
// environment of its own (OwnEnvironment.h), and a run with skipped cases and no failure ends
// with the exit status CTest counts as skipped (SkipPolicy.h).
#include <gtest/gtest.h>

#include "tests/support/OwnEnvironment.h"
#include "tests/support/SkipPolicy.h"

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
