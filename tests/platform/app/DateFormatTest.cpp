/*
 * Checks DateFormat in four ways. It parses and formats in a named zone or, when none is given, in
 * the process's local zone. It strictly rejects any text that does not match the whole pattern.
 * Copies keep their own pattern. An unknown zone identifier falls back to the local zone. Every
 * expectation assumes the process runs with TZ set to America/Sao_Paulo.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "platform/app/DateFormat.h"

namespace {

using platform::DateFormat;

// The quotes make '-', 'T', ':' and 'Z' literal characters, so the trailing Z is matched as text
// and never read as a zone.
constexpr char kServiceFormat[] = "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'";

QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// The test runs with TZ=America/Sao_Paulo (three hours behind GMT in these months).
TEST(DateFormatTest, ServiceFormatIsReadInTheFormattersZone) {
    const DateFormat gmt(kServiceFormat, QString("GMT"), QString("en_US_POSIX"));
    EXPECT_EQ(gmt.parse("2017-05-04T10:20:30Z"), utc(2017, 5, 4, 10, 20, 30));

    const DateFormat local(kServiceFormat, std::nullopt, QString("en_US_POSIX"));
    // With no zone given, 10:20:30 is read as Sao Paulo time, three hours behind UTC, giving
    // 13:20:30 UTC. The next line checks the same shift going back.
    EXPECT_EQ(local.parse("2017-05-04T10:20:30Z"), utc(2017, 5, 4, 13, 20, 30));
    EXPECT_EQ(local.format(utc(2017, 5, 4, 13, 20, 30)), "2017-05-04T10:20:30Z");
}

TEST(DateFormatTest, StrictReadingRefusesAnythingButTheWholePattern) {
    const DateFormat gmt(kServiceFormat, QString("GMT"), QString("en_US_POSIX"));
    // Covers an out-of-range month, day, date and hour, missing or extra text, unpadded fields, a
    // space for the T, and empty input.
    for (const char* bad :
         {"2017-13-04T10:20:30Z", "2017-05-04", "2017-05-32T10:20:30Z", "2017-02-30T10:20:30Z",
          "2017-05-04T25:20:30Z", "2017-05-04T10:20:30", "2017-5-4T10:20:30Z",
          "2017-05-04T10:20:30Zjunk", " 2017-05-04T10:20:30Z", "2017-05-04 10:20:30Z", "", "dbr"}) {
        EXPECT_FALSE(gmt.parse(bad)) << bad;
    }
}

TEST(DateFormatTest, CopiesAreIndependent) {
    DateFormat first("d LLL");
    DateFormat second = first;
    second.setPattern("mm:ss");
    EXPECT_EQ(first.pattern(), "d LLL");
    EXPECT_EQ(second.pattern(), "mm:ss");
}

TEST(DateFormatTest, ZonesByIdentifierAndUnknownZonesFallBackToLocal) {
    const DateFormat minutes("mm:ss", QString("UTC"));
    EXPECT_EQ(minutes.format(utc(2020, 1, 1, 7, 1, 15)), "01:15");
    EXPECT_EQ(minutes.timeZoneId(), "UTC");
    const DateFormat unknown("HH", QString("Mars/Olympus_Mons"));
    // The unknown identifier reports the local zone's id, and 12:00 UTC formats as 09 in it.
    EXPECT_EQ(unknown.timeZoneId(), "America/Sao_Paulo");
    EXPECT_EQ(unknown.format(utc(2020, 5, 1, 12, 0, 0)), "09");
}

}  // namespace
