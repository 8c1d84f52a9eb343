/*
 * Checks that UrlOpener hands an address to its launcher only for http or https, in any letter
 * case, with something after the scheme. Other schemes, bare host names, empty text and
 * option-like text are refused. Each case builds its own recording launcher, so its counts belong
 * to that case alone.
 */
#include <gtest/gtest.h>

#include "platform/app/UrlOpener.h"
#include "tests/support/RecordingUrlLauncher.h"

namespace {

TEST(UrlOpenerTest, OnlyHttpAndHttpsPagesReachTheDesktop) {
    struct Case {
        const char* address;
        bool opened;
    } cases[] = {
        {"https://www.example.org/changepassword", true},
        {"http://example.org/", true},
        {"HTTPS://example.org/x?y=1", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/", false},
        {"mailto:someone@example.org", false},
        {"example.org", false},
        {"https://", false},
        {"", false},
        {"--help", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto launcher = std::make_shared<testsupport::RecordingUrlLauncher>();
        platform::UrlOpener opener(launcher);
        int failures = 0;
        EXPECT_EQ(opener.open(c.address, [&failures] { ++failures; }), c.opened);
        EXPECT_EQ(launcher->launched.size(), c.opened ? 1u : 0u);
        // A desktop that cannot open the page is told to the caller; a refusal is not.
        launcher->fail(0);
        // Refused cases call fail(0) too, with nothing launched, and the count must stay 0.
        EXPECT_EQ(failures, c.opened ? 1 : 0);
    }
}

}  // namespace
