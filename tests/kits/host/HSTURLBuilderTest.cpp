// URL text assembly: escaping table, query parameters, validity.
#include <gtest/gtest.h>

#include "kits/host/network/HSTURLBuilder.h"

namespace {

// Each case pins one class of characters. Space, tab, DEL and bytes above 0x7F become %XX with
// upper-case hex. '"', '%', '<', '>', '\', '^', '`', '{', '|', '}', '#', '[' and ']' are escaped
// too. '/', the separators ?&=+:;,@$, the marks -_.!~*'() and letters and digits pass through
// unchanged.
TEST(HSTURLBuilderTest, EscapingTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"x y", "x%20y"},
        {"a/b", "a/b"},
        {"?&=+:;,@$", "?&=+:;,@$"},
        {"-_.!~*'()", "-_.!~*'()"},
        {"AZaz09", "AZaz09"},
        {"\"%<>\\^`{|}", "%22%25%3C%3E%5C%5E%60%7B%7C%7D"},
        {"#[]", "%23%5B%5D"},
        {"tab\there", "tab%09here"},
        {"\x7f", "%7F"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"com.example/app", "com.example/app"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HSTURLBuilder::escapeString(c.in), c.out) << c.in;
}

TEST(HSTURLBuilderTest, QueryParametersInOrder) {
    auto b = HSTURLBuilder::URLWithBase("https://h.example");
    b.appendComponent("/spi/v2/platforms/");
    b.escapeAndAppendComponent("mac");
    b.appendComponent("/apps/");
    b.escapeAndAppendComponent("com.x y");
    // A nullopt value adds no parameter, so the count stays at zero and no '?' is written.
    b.appendValue(std::nullopt, "skipped");
    EXPECT_EQ(b.queryParams(), 0u);
    b.appendValue(std::optional<std::string>("1"), "a");
    b.appendValue(std::optional<std::string>("x y"), "b");
    // A number is written in decimal, and only values actually appended raise the count, here to
    // four.
    b.appendValue(42, "n");
    // Values go through the same escaping, so a space becomes %20, but '=' and '&' inside 'k=v&w'
    // stay as they are, as the escaping table keeps them.
    b.appendValue(std::optional<std::string>("k=v&w"), "c");
    EXPECT_EQ(b.queryParams(), 4u);
    EXPECT_EQ(b.URLString(),
              "https://h.example/spi/v2/platforms/mac/apps/com.x%20y?a=1&b=x%20y&n=42&c=k=v&w");
    ASSERT_TRUE(b.URL());
    EXPECT_EQ(*b.URL(), b.URLString());

    // A "?" in the base is not detected: the first parameter still adds one.
    auto q = HSTURLBuilder::URLWithBase("https://h/p?x=1");
    q.appendValue(std::optional<std::string>("2"), "y");
    EXPECT_EQ(q.URLString(), "https://h/p?x=1?y=2");
}

// URL() yields nothing for text that does not parse: a raw space, no scheme, a '%' not followed by
// two hex digits, angle brackets, or empty text.
TEST(HSTURLBuilderTest, InvalidTextGivesNoURL) {
    for (std::string text :
         {"https://h/a b", "no scheme", "https://h/%zz", "https://h/%4", "https://h/<x>", ""}) {
        auto b = HSTURLBuilder::URLWithBase(text);
        EXPECT_FALSE(b.URL()) << text;
    }
    // A well-formed escape followed by a fragment still parses.
    EXPECT_TRUE(HSTURLBuilder::URLWithBase("https://h/a%20b#frag").URL());
}

}  // namespace
