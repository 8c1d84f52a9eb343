/*
 * Checks Json in four ways. parse accepts exactly one complete value, bare numbers and strings
 * included, and gives nothing for empty, partial or multi-value text. Indexing a missing key, a
 * non-object or an out-of-range index yields a value that does not exist instead of failing, even
 * when chained. Typed accessors convert across kinds. dictionary and array answer only for their
 * own kind.
 */
#include <gtest/gtest.h>

#include "platform/app/Json.h"

namespace {

using platform::Json;

// Records a failure for the text but still returns a default Json, so the caller's chained checks
// can run instead of dereferencing nothing.
Json parsed(const char* text) {
    auto json = Json::parse(text);
    EXPECT_TRUE(json) << text;
    return json ? *json : Json();
}

TEST(JsonTest, ParsesObjectsArraysAndFragmentsButNotGarbage) {
    EXPECT_TRUE(parsed("{\"a\":1}").isObject());
    EXPECT_TRUE(parsed("[{\"image\":\"x\"}]").isArray());
    EXPECT_EQ(parsed("12").intValue(), 12);
    EXPECT_EQ(parsed("\"text\"").stringValue(), "text");
    // "1,2", "1] [2" and "{} {}" are rejected, so any text left after the first value is an error.
    for (const char* bad : {"", "   ", "<html>", "{\"a\":", "1,2", "1] [2", "{} {}"}) {
        EXPECT_FALSE(Json::parse(bad)) << bad;
    }
}

TEST(JsonTest, MemberLookupOfMissingOrNonObjectDoesNotExist) {
    const Json reply = parsed(R"({"token":"abc","nested":{"x":null},"list":[1]})");
    EXPECT_TRUE(reply["token"].exists());
    EXPECT_FALSE(reply["missing"].exists());
    EXPECT_FALSE(reply["token"]["x"].exists());
    EXPECT_FALSE(reply["missing"]["deeper"].exists());
    EXPECT_TRUE(reply["nested"]["x"].exists());  // present, even though null
    EXPECT_EQ(reply["list"][0].intValue(), 1);
    EXPECT_FALSE(reply["list"][1].exists());
    // A negative index does not exist; it is not counted from the end.
    EXPECT_FALSE(reply["list"][-1].exists());
}

TEST(JsonTest, TypedAccessors) {
    const Json v = parsed(R"({"s":"ab","i":42,"neg":-7,"f":40.9,"nf":-2.5,"big":1e30,
        "max":9223372036854775807,"t":true,"f0":false,"n":null,"yes":"YES","one":"1",
        "no":"nope","zero":0,"obj":{},"arr":[]})");
    struct Case {
        const char* key;
        QString string;
        bool boolean;
        // Empty for anything but a number. Fractions truncate toward zero (40.9 to 40, -2.5 to
        // -2), and a number out of range, such as 1e30, gives none.
        std::optional<qint64> integer;
    } cases[] = {
        {"s", "ab", false, std::nullopt},
        {"i", "42", true, 42},
        {"neg", "-7", true, -7},
        {"f", "40.9", true, 40},
        {"nf", "-2.5", true, -2},
        {"big", "1e+30", true, std::nullopt},
        {"max", "9223372036854775807", true, 9223372036854775807LL},
        {"t", "true", true, std::nullopt},
        {"f0", "false", false, std::nullopt},
        {"n", "", false, std::nullopt},
        {"yes", "YES", true, std::nullopt},
        {"one", "1", true, std::nullopt},
        {"no", "nope", false, std::nullopt},
        {"zero", "0", false, 0},
        {"obj", "", false, std::nullopt},
        {"arr", "", false, std::nullopt},
        {"absent", "", false, std::nullopt},
    };
    // The rows expect boolValue to be true for non-zero numbers and for the strings "YES" and "1",
    // but not for "nope". stringValue renders numbers, with 1e+30 for the large one, and is empty
    // for null, containers and absent keys.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(v[c.key].stringValue(), c.string);
        EXPECT_EQ(v[c.key].boolValue(), c.boolean);
        EXPECT_EQ(v[c.key].intValue(), c.integer);
    }
}

TEST(JsonTest, DictionaryAndArrayOnlyForTheirKinds) {
    const Json v = parsed(R"({"b":{"y":2,"x":1},"a":[3,4],"n":5})");
    const auto members = v["b"].dictionary();
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2u);
    // Members come back sorted by key: "y" was written first, yet "x" is first and the second
    // member is y with 2.
    EXPECT_EQ((*members)[0].first, "x");
    EXPECT_EQ((*members)[1].second.intValue(), 2);
    EXPECT_FALSE(v["a"].dictionary());
    EXPECT_FALSE(v["n"].dictionary());
    ASSERT_TRUE(v["a"].array());
    EXPECT_EQ(v["a"].array()->size(), 2u);
    EXPECT_FALSE(v["b"].array());
}

}  // namespace
