/*
 * Builds a new formatter on each call. The day-and-month patterns use the local zone and the
 * default locale, minutes and seconds use UTC, and a given pattern uses GMT with the POSIX locale.
 */
#include "core/OrvaneDateFormatters.h"

platform::DateFormat OrvaneDateFormatters::ovDayAndMonthFormatter() {
    return platform::DateFormat(QStringLiteral("d LLL"));
}

platform::DateFormat OrvaneDateFormatters::ovMonthDayFormatter() {
    return platform::DateFormat(QStringLiteral("LLL, d"));
}

platform::DateFormat OrvaneDateFormatters::ovMinutesAndSecondsFormatter() {
    return platform::DateFormat(QStringLiteral("mm:ss"), QStringLiteral("UTC"));
}

platform::DateFormat OrvaneDateFormatters::ovDateFormatterWithDateFormat(
    const QString& dateFormat) {
    return platform::DateFormat(dateFormat, QStringLiteral("GMT"), QStringLiteral("en_US_POSIX"));
}
