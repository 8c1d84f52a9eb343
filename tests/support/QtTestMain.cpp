// main() for GoogleTest executables that need a Qt event loop on the main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/SkipPolicy.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
