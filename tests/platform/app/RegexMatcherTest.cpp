/*
 * Checks that matches() needs the whole text to fit the pattern while contains() finds it anywhere
 * inside the text. It also checks that a true second constructor argument ignores case, and that
 * an invalid pattern or a match past its time limit reports no match.
 */
#include <gtest/gtest.h>

#include "platform/app/RegexMatcher.h"

namespace {

using platform::RegexMatcher;

TEST(RegexMatcherTest, WholeTextMatchesAndSearches) {
    const RegexMatcher email("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,64}");
    ASSERT_TRUE(email.isValid());
    struct Case {
        const char* text;
        bool matches;
    } cases[] = {
        {"ana.lima@example.org", true},
        {"ana@example", false},
        {" ana@example.org", false},
        {"ana@example.org x", false},
        {"", false},
        {"\xc3\xa1na@example.org", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(email.matches(QString::fromUtf8(c.text)), c.matches) << c.text;
    EXPECT_TRUE(email.contains("mail me at ana@example.org today"));
    // "^abc$" can match "ABC" only when case is ignored, so true here must turn that on.
    EXPECT_TRUE(RegexMatcher("^abc$", true).matches("ABC"));
}

TEST(RegexMatcherTest, InvalidPatternsAndRunawayMatchesMatchNothing) {
    const RegexMatcher broken("(unclosed");
    EXPECT_FALSE(broken.isValid());
    EXPECT_FALSE(broken.matches("(unclosed"));
    // Catastrophic backtracking gives up within the time limit instead of hanging.
    const RegexMatcher runaway("(a+)+b");
    EXPECT_FALSE(runaway.matches(QString(40, 'a')));
}

}  // namespace
