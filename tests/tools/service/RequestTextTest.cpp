// The request text the local service routes on and writes to its log.

#include <gtest/gtest.h>

#include "RequestText.h"

namespace {

using namespace std::string_literals;

TEST(RequestTextTest, TargetsDecodeToTheWholePathNulIncluded) {
    struct Case {
        std::string target;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {"/ovapp/signin", "ovapp/signin"},
             {"/ovapp/sign%69n", "ovapp/signin"},
             {"/a%00b%1B", "a\0b\x1b"s},
             {"/cut%", "cut%"},
             {"/cut%4", "cut%4"},
             {"/not%zzhex", "not%zzhex"},
             {"/", ""},
         }) {
        EXPECT_EQ(service::decodedTargetPath(c.target), c.path) << c.target;
    }
}

TEST(RequestTextTest, LogTextEscapesEverythingButPrintableAscii) {
    EXPECT_EQ(service::escapedForLog("ovapp/signin"), "ovapp/signin");
    EXPECT_EQ(service::escapedForLog("a\0b\n\x1b[2J\\\x7f\xc3\xa9"s),
              R"(a\x00b\x0a\x1b[2J\x5c\x7f\xc3\xa9)");
}

}  // namespace
