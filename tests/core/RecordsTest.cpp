/*
 * Checks the user and level-record models: MRUserInfo's defaults and display name,
 * MRDbrDataViewModel's construction and its parsing of one dated entry of nine left and nine right
 * band levels, and the service constants. The json helper fails the test on invalid text.
 * fullEntry builds a complete entry with known levels, which single cases then spoil by text
 * replacement. A last test checks that the left/right buttons state key is posted and read without
 * a leading k.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

#include "core/MRDbrDataViewModel.h"
#include "core/MRServiceConstants.h"
#include "core/MRUserInfo.h"

namespace {

// Returns an empty Json when parsing fails, so the case still runs while the EXPECT records the
// failure.
platform::Json json(const QByteArray& text) {
    auto parsed = platform::Json::parse(text);
    EXPECT_TRUE(parsed) << text.constData();
    return parsed ? *parsed : platform::Json();
}

// Left band n is 40+n and right band n is 60+n, so Left3 is 43 and Right9 is 69. Every pair ends
// with a comma, so a final field is always appended to close the object: the note by default, or
// the caller's extra text.
QByteArray fullEntry(const QByteArray& extra = {}) {
    QByteArray text = "{";
    for (int band = 1; band <= 9; ++band) {
        text += QByteArray("\"Left") + QByteArray::number(band) +
                "\":" + QByteArray::number(40 + band) + ",";
        text += QByteArray("\"Right") + QByteArray::number(band) +
                "\":" + QByteArray::number(60 + band) + ",";
    }
    text += extra.isEmpty() ? QByteArray("\"note\":\"x\"") : extra;
    return text + "}";
}

TEST(MRUserInfoTest, StartsWithDefaultsAndNamesAnonymousUnlessBothNamesAreSet) {
    MRUserInfo user;
    EXPECT_EQ(user.signInType, MRSignInType::Mireth);
    EXPECT_EQ(user.locationCode, "BR");
    EXPECT_TRUE(user.usageURLLink.startsWith("https://"));
    EXPECT_TRUE(user.dbrData.empty());
    EXPECT_FALSE(user.isOutDatedVersion);

    struct Case {
        const char* first;
        const char* last;
        const char* name;
    } cases[] = {
        {"Ana", "", "Anonymous"},    {"", "Lima", "Anonymous"}, {"", "", "Anonymous"},
        {"Ana", "Lima", "Ana Lima"}, {" ", " ", "   "},
    };
    // A full name needs both names non-empty, and whitespace counts as set, so " " and " " joined
    // by a space give three spaces.
    for (const Case& c : cases) {
        user.firstName = c.first;
        user.lastName = c.last;
        EXPECT_EQ(user.getName(), c.name) << c.first << "|" << c.last;
    }
    // sharedInstance hands back the same object on each call.
    EXPECT_EQ(&MRUserInfo::sharedInstance(), &MRUserInfo::sharedInstance());
}

TEST(MRDbrDataViewModelTest, FreshModelIsNowWithZeroLevels) {
    const QDateTime before = QDateTime::currentDateTime();
    const MRDbrDataViewModel model;
    // The date is taken at construction, so it falls between the two clock reads.
    EXPECT_GE(model.date, before);
    EXPECT_LE(model.date, QDateTime::currentDateTime());
    EXPECT_EQ(model.left, MRDbrIndexData{});
    EXPECT_EQ(model.right, MRDbrIndexData{});
}

TEST(MRDbrDataViewModelTest, ReadsACompleteEntryInLocalTime) {
    MRDbrDataViewModel model;
    // On success updateFromJSON returns the model itself.
    ASSERT_EQ(model.updateFromJSON("2017-05-04T10:20:30Z", json(fullEntry())), &model);
    // Read as local wall-clock time (three hours behind GMT here), not as UTC.
    EXPECT_EQ(model.date, QDateTime(QDate(2017, 5, 4), QTime(13, 20, 30), Qt::UTC));
    for (int band = 1; band <= 9; ++band) {
        EXPECT_EQ(model.left.level(band), 40 + band);
        EXPECT_EQ(model.right.level(band), 60 + band);
    }
    // The named fields agree with level(n): index3 is left band 3, which is 43.
    EXPECT_EQ(model.left.index3, 43);
    EXPECT_EQ(model.right.index9, 69);
}

TEST(MRDbrDataViewModelTest, RejectsBadDatesAndMissingOrNonNumericLevelsAllOrNothing) {
    QByteArray missingRight9 = fullEntry();
    // These replacements depend on fullEntry's exact unspaced text; if one missed, the entry would
    // stay complete and that case would fail.
    missingRight9.replace("\"Right9\":69,", "");
    QByteArray stringLeft3 = fullEntry();
    stringLeft3.replace("\"Left3\":43", "\"Left3\":\"43\"");
    QByteArray nullLeft1 = fullEntry();
    nullLeft1.replace("\"Left1\":41", "\"Left1\":null");
    QByteArray lowerCase = fullEntry();
    // Keys are matched with case, so left5 does not count as Left5.
    lowerCase.replace("\"Left5\"", "\"left5\"");

    struct Case {
        const char* name;
        QString date;
        QByteArray entry;
    } cases[] = {
        {"month 13", "2017-13-04T10:20:30Z", fullEntry()},
        {"no time part", "2017-05-04", fullEntry()},
        {"not a date", "yesterday", fullEntry()},
        {"Right9 missing", "2017-05-04T10:20:30Z", missingRight9},
        {"Left3 as a string", "2017-05-04T10:20:30Z", stringLeft3},
        {"Left1 null", "2017-05-04T10:20:30Z", nullLeft1},
        {"lower-case key", "2017-05-04T10:20:30Z", lowerCase},
        {"entry not an object", "2017-05-04T10:20:30Z", "[1,2,3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MRDbrDataViewModel model;
        // A marker level set before the call must survive every rejection, which shows nothing is
        // written unless the whole entry is accepted.
        model.left.index1 = 7;
        EXPECT_EQ(model.updateFromJSON(c.date, json(c.entry)), nullptr);
        EXPECT_EQ(model.left.index1, 7) << "levels must stay as they were";
    }
}

TEST(ServiceConstantsTest, DistributorCodeAndBaseUrl) {
    // The distributor code must be 32 lower-case hexadecimal characters.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(kDistributorCode).hasMatch());
    qunsetenv("ORVANE_SERVICE_BASE_URL");
    EXPECT_TRUE(MRServiceBaseUrl().startsWith("https://"));
    EXPECT_FALSE(MRServiceBaseUrl().endsWith('/'));
    // Trailing slashes, even doubled ones, are trimmed from a base URL taken from the environment.
    qputenv("ORVANE_SERVICE_BASE_URL", "https://svc.example.test//");
    EXPECT_EQ(MRServiceBaseUrl(), "https://svc.example.test");
    qunsetenv("ORVANE_SERVICE_BASE_URL");
}

}  // namespace

#include "core/MRNotificationNames.h"
#include "platform/runtime/NotificationCenter.h"

namespace {

// The ear's key is the one key without a leading "k": a value posted under it is found under it
// and not under the spelling the other keys would suggest.
TEST(NotificationNamesTest, TheLeftRightKeyHasNoLeadingK) {
    platform::NotificationCenter center;
    std::optional<int> withK;
    std::optional<int> withoutK;
    // The observer reads the value under both spellings; only the name without k finds the posted
    // value.
    center.addObserver(kOVLeftRightButtonsNotification, nullptr,
                       [&](const platform::Notification& n) {
                           withK = n.userInfo.value<int>("kOVLeftRightButtonsStateKey");
                           withoutK = n.userInfo.value<int>(OVLeftRightButtonsStateKey);
                       });
    center.post(kOVLeftRightButtonsNotification, nullptr,
                platform::UserInfo().set(OVLeftRightButtonsStateKey, 1));
    EXPECT_FALSE(withK);
    EXPECT_EQ(withoutK, 1);
}

}  // namespace
