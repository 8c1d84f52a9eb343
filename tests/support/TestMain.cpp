// main() for GoogleTest executables without a main of their own: a run with skipped cases and no
// failure ends with the exit status CTest counts as skipped (SkipPolicy.h).
#include <gtest/gtest.h>

#include "tests/support/SkipPolicy.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
