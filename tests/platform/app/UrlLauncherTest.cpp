// The desktop's URL launcher over a stand-in xdg-open on PATH: a failure xdg-open reports (no
// browser), and an xdg-open that is not there at all, reach the caller's failure callback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QUrl>

#include "platform/app/UrlLauncher.h"
#include "tests/support/OwnEnvironment.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

TEST(UrlLauncherTest, AnOpenerThatFailsOrIsMissingIsReportedOnce) {
    struct Case {
        const char* what;
        const char* script;  // the stand-in xdg-open, or none
    };
    const Case cases[] = {
        {"no browser",
         "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\n"
         "exit 3\n"},
        {"no xdg-open", nullptr},
    };
    const QByteArray path = qgetenv("PATH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScratchDirectory bin;
        if (c.script != nullptr) ::chmod(bin.write("xdg-open", c.script).c_str(), 0755);
        qputenv("PATH", QByteArray::fromStdString(bin.path()));
        int failures = 0;
        platform::makeDesktopUrlLauncher()->launch(QUrl("https://orvane.example/page"),
                                                   [&failures] { ++failures; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return failures > 0; }));
        testsupport::drainEvents();
        EXPECT_EQ(failures, 1);
        qputenv("PATH", path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
