/*
 * Checks LocalizedStrings. The main table must hold non-empty text for keys the screens use, and a
 * lookup of an unknown key returns the key itself. A table file that is not JSON, is an array, or
 * cannot be opened leaves OK_TITLE unfound. So does a number given for OK_TITLE, even beside a
 * string value.
 */
#include <gtest/gtest.h>

#include <QTemporaryFile>

#include "platform/app/LocalizedStrings.h"

namespace {

using platform::LocalizedStrings;

TEST(LocalizedStrings, TheEnglishTableHoldsTheScreensKeys) {
    const auto& strings = LocalizedStrings::main();
    for (const char* key :
         {"NAME_TAG", "SIGNAL_TYPE_TAG", "INDEX_NUMBER_TAG", "CENTRAL_FREQUENCY_TAG", "OK_TITLE",
          "CANCEL_TITLE", "NOTIFICATION_TITLE", "HEADPHONE_OFF_MSG"}) {
        EXPECT_TRUE(strings.contains(key)) << key;
        EXPECT_FALSE(strings.text(key).isEmpty()) << key;
    }
    EXPECT_EQ(platform::localizedString("OK_TITLE"), "OK");
    EXPECT_EQ(strings.text("NO_SUCH_KEY"), "NO_SUCH_KEY");
}

TEST(LocalizedStrings, MalformedOrMissingTablesReadAsEmpty) {
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"not json", "{\"OK_TITLE\": "},
        {"an array", "[\"OK_TITLE\"]"},
        {"non-string values", "{\"OK_TITLE\": 3, \"CANCEL_TITLE\": \"Cancel\"}"},
    };
    for (const auto& c : cases) {
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        file.write(c.content);
        // Flushing puts the written bytes in the file before the constructor reads it by name. The
        // temporary file is removed when it goes out of scope at the end of each case.
        file.flush();
        const LocalizedStrings strings(file.fileName());
        EXPECT_EQ(strings.text("OK_TITLE"), "OK_TITLE") << c.name;
    }
    EXPECT_EQ(LocalizedStrings("/nonexistent/en.json").text("OK_TITLE"), "OK_TITLE");
}

}  // namespace
