// main() for GoogleTest executables that need a Qt event loop on the main thread, in an
// environment of their own (OwnEnvironment.h).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/OwnEnvironment.h"
#include "tests/support/SkipPolicy.h"

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
