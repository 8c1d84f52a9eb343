#include <gtest/gtest.h>

#include "platform/app/WebEngineStart.h"

// The engine ends the process when it starts as root with its sandbox on; every way a user can
// turn the sandbox off themselves lets it start, and nothing matters for another user.
TEST(WebEngineStartTest, RootWithTheSandboxOnIsTheOneRefusal) {
    struct Case {
        const char* what;
        platform::WebEngineStartFacts facts;
        bool refused;
    };
    const Case cases[] = {
        {"a user", {false, false, "", {"orvane"}}, false},
        {"root", {true, false, "", {"orvane"}}, true},
        {"root, other flags", {true, false, "--disable-gpu --no-sandboxing", {"orvane"}}, true},
        {"root, sandbox off in the flags", {true, false, "--disable-gpu --no-sandbox", {}}, false},
        {"root, sandbox off by setting", {true, true, "", {"orvane"}}, false},
        {"root, sandbox off on the command line",
         {true, false, "", {"orvane", "--no-sandbox"}},
         false},
    };
    for (const Case& c : cases) {
        const std::optional<QString> problem = platform::webEngineStartProblem(c.facts);
        EXPECT_EQ(problem.has_value(), c.refused) << c.what;
        if (problem) {
            EXPECT_TRUE(problem->contains("root")) << c.what;
        }
    }
}
