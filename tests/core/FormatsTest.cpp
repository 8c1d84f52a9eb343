/*
 * Checks the core formatting helpers against fixed expectations: the date formatters' patterns and
 * GMT parsing, MRDateFormatter's graph day strings, MRTimePeriod's request JSON, MRUtils device
 * facts and locale detection, and MRWebPage's URL opening through a recording launcher. Several
 * expectations rely on the process running three hours behind GMT with LANG=C.UTF-8. Tests that
 * change process-wide state (application version, default locale, environment) put it back before
 * returning, so later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>

#include "core/MRDateFormatter.h"
#include "core/MRServiceConstants.h"
#include "core/MRTimePeriod.h"
#include "core/MRUtils.h"
#include "core/MRWebPage.h"
#include "core/OrvaneDateFormatters.h"
#include "tests/support/RecordingUrlLauncher.h"

namespace {

// Builds an instant in UTC, so the expectation does not depend on the local zone and only the
// formatter under test decides how it is shown.
QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// This test runs with TZ=America/Sao_Paulo: three hours behind GMT.
TEST(OrvaneDateFormattersTest, EachCallGivesItsOwnFormatter) {
    auto first = OrvaneDateFormatters::ovDayAndMonthFormatter();
    auto second = OrvaneDateFormatters::ovDayAndMonthFormatter();
    // Changing the second formatter's pattern must leave the first untouched, which shows each
    // call returns a separate formatter.
    second.setPattern("yyyy");
    EXPECT_EQ(first.pattern(), "d LLL");
    EXPECT_EQ(OrvaneDateFormatters::ovMonthDayFormatter().pattern(), "LLL, d");
    EXPECT_EQ(first.format(utc(2020, 3, 7, 12, 0, 0)), "7 Mar");
}

TEST(OrvaneDateFormattersTest, MinutesAndSecondsAndGmtServiceDates) {
    EXPECT_EQ(
        OrvaneDateFormatters::ovMinutesAndSecondsFormatter().format(utc(2020, 1, 1, 7, 1, 15)),
        "01:15");
    const auto gmt = OrvaneDateFormatters::ovDateFormatterWithDateFormat(kMRServiceDateFormat);
    // The trailing Z is read as GMT: the parsed value equals the same wall-clock instant in UTC.
    EXPECT_EQ(gmt.parse("2017-05-04T10:20:30Z"), utc(2017, 5, 4, 10, 20, 30));
}

TEST(MRDateFormatterTest, ReadsGmtAndWritesTheLocalDay) {
    MRDateFormatter previous;
    previous.initWithDateStringGraphPrevious();
    // 23:30 GMT is 20:30 the same day here; 01:30 GMT is still the day before.
    EXPECT_EQ(previous.formattedDateGraph("2017-05-04T23:30:00Z"), "2017-05-04");
    EXPECT_EQ(previous.formattedDateGraph("2017-05-05T01:30:00Z"), "2017-05-04");
    MRDateFormatter dialog;
    EXPECT_EQ(dialog.initWithDateStringGraphDialog().formattedDateGraph("2017-05-04T12:00:00Z"),
              "May 04");
    // A date with no time part and an impossible month both give an empty string rather than some
    // day.
    EXPECT_EQ(dialog.formattedDateGraph("2017-05-04"), "");
    EXPECT_EQ(dialog.formattedDateGraph("2017-13-04T12:00:00Z"), "");
}

TEST(MRTimePeriodTest, RequestJsonInLocalTimeWithOffset) {
    // A start of 15:00 UTC becomes 12:00 local, and an end of 02:30 on 1 February becomes 23:30 on
    // 31 January. The local time is written with a Z suffix, and the offset of -10800 (three hours
    // in seconds, negative because local time is behind GMT) is sent beside it.
    const MRTimePeriod period(utc(2020, 1, 10, 15, 0, 0), utc(2020, 2, 1, 2, 30, 0));
    const QVariantMap json = period.getJSONForRequest();
    EXPECT_EQ(json.value("startdate").toString(), "2020-01-10T12:00:00Z");
    EXPECT_EQ(json.value("enddate").toString(), "2020-01-31T23:30:00Z");
    EXPECT_EQ(json.value("offset").toInt(), -10800);
    // Exactly these three keys, so any extra field would change the request.
    EXPECT_EQ(json.size(), 3);
}

TEST(MRUtilsTest, DeviceFacts) {
    EXPECT_TRUE(
        QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(MRUtils::getOSVersion()).hasMatch())
        << qPrintable(MRUtils::getOSVersion());
    // No Info.plist beside the test: the fallback. Qt's application version is not the source.
    EXPECT_EQ(MRUtils::getAppVersion(), "1.3.3");
    // Setting and then clearing Qt's version shows getAppVersion ignores it, and clearing it
    // restores the default for later tests.
    QCoreApplication::setApplicationVersion("2.0.1");
    EXPECT_EQ(MRUtils::getAppVersion(), "1.3.3");
    QCoreApplication::setApplicationVersion("");
    EXPECT_TRUE(MRUtils::isStringEmpty("  "));
    EXPECT_FALSE(MRUtils::isStringEmpty(" a "));
    EXPECT_FALSE(MRUtils::isLocalePortugal());  // LANG=C.UTF-8
    // Portugal is told by the territory, not by the language.
    const std::pair<QLocale, bool> locales[] = {
        {QLocale(QLocale::Portuguese, QLocale::Portugal), true},
        {QLocale(QLocale::Portuguese, QLocale::Brazil), false},
        {QLocale(QLocale::Spanish, QLocale::Spain), false},
    };
    for (const auto& [locale, portugal] : locales) {
        // The default locale is what isLocalePortugal reads here; the C locale is restored after
        // the loop.
        QLocale::setDefault(locale);
        EXPECT_EQ(MRUtils::isLocalePortugal(), portugal) << qPrintable(locale.name());
    }
    QLocale::setDefault(QLocale::c());
}

TEST(MRWebPageTest, OpensTheMakersPagesAndRefusesOtherSchemes) {
    auto launcher = std::make_shared<testsupport::RecordingUrlLauncher>();
    // Every open goes through the recording launcher, so the opened URLs can be inspected
    // afterwards.
    MRWebPage::setUrlOpener(std::make_shared<platform::UrlOpener>(launcher));
    qputenv("ORVANE_SERVICE_BASE_URL", "https://www.maker.example");
    MRWebPage::openMirethWebsite();
    MRWebPage::openResetPasswordPage();
    MRWebPage::openWebPage("https://banner.example/promo");
    // The file scheme is refused with false and launches nothing, which is why exactly three URLs
    // are recorded below.
    EXPECT_FALSE(MRWebPage::openURLString("file:///etc/shadow"));
    qunsetenv("ORVANE_SERVICE_BASE_URL");
    ASSERT_EQ(launcher->launched.size(), 3u);
    EXPECT_EQ(launcher->launched[0].toString(), "https://www.maker.example/");
    EXPECT_EQ(launcher->launched[1].toString(), "https://www.maker.example/changepassword");
    EXPECT_EQ(launcher->launched[2].toString(), "https://banner.example/promo");
}

}  // namespace
