/*
 * Checks the two collation helpers. rootCollationLess must order pure ASCII pairs by byte value
 * and any other pair by the root collation. sortedByRootCollation must return every input item in
 * that order. Both tests are table- or literal-driven and need no setup.
 */
#include <gtest/gtest.h>

#include "platform/app/Collation.h"

namespace {

// Most pairs appear in both orders, so a comparison that answered true both ways would fail.
// "same" against itself must be false, as a strict less-than requires.
TEST(CollationTest, AsciiByBytesOtherwiseByTheRootOrder) {
    struct Case {
        const char* first;
        const char* second;
        bool less;
    } cases[] = {
        // Plain ASCII: bytes, whatever a locale would say (capitals first, digits by character).
        {"Zebra", "apple", true},
        {"apple", "Zebra", false},
        {"ab", "abc", true},
        {"abc", "ab", false},
        {"10", "9", true},
        {"same", "same", false},
        // Anything else: the root collation, which a code-unit order would get wrong.
        {"Éclair", "Eclipse", true},
        {"Eclipse", "Éclair", false},
        {"Ångström", "Zulu", true},
        {"Zulu", "Ångström", false},
        {"çava", "cb", true},
    };
    for (const Case& c : cases) {
        // The streamed pair names the failing row, since every row runs under one test.
        EXPECT_EQ(
            platform::rootCollationLess(QString::fromUtf8(c.first), QString::fromUtf8(c.second)),
            c.less)
            << c.first << " < " << c.second;
    }
}

// Comparing whole lists catches a lost or duplicated item as well as a wrong order.
TEST(CollationTest, SortsAListWithoutLosingItems) {
    const QStringList sorted =
        platform::sortedByRootCollation({"Tinnitus", "Prevention", "Hyperacusis", "Hearing loss"});
    EXPECT_EQ(sorted, QStringList({"Hearing loss", "Hyperacusis", "Prevention", "Tinnitus"}));
    // Three accented first letters, expected in the order of their base letters A, E, O.
    const QStringList accented = platform::sortedByRootCollation(
        {QString::fromUtf8("Öl"), QString::fromUtf8("Ère"), QString::fromUtf8("Àla")});
    EXPECT_EQ(accented, QStringList({QString::fromUtf8("Àla"), QString::fromUtf8("Ère"),
                                     QString::fromUtf8("Öl")}));
}

}  // namespace
