/*
 * Turns service date strings into graph labels: configure sets a parser for the service date
 * format and an output pattern, and formattedDateGraph parses with the first and writes with the
 * second. One of the init methods has to run before formattedDateGraph so that both formats get
 * their patterns.
 */
#include "core/MRDateFormatter.h"

#include <QtGlobal>

#include "core/MRServiceConstants.h"
#include "core/OrvaneDateFormatters.h"
#include "platform/app/AppLog.h"

MRDateFormatter::MRDateFormatter()
    : date(QDateTime::currentDateTime()),
      dateStr(date),
      outputFormat(QString()),
      sDateFormatter(QString()) {}

MRDateFormatter& MRDateFormatter::initWithDateStringGraphPrevious() {
    return configure(QStringLiteral("yyyy-MM-dd"));
}

MRDateFormatter& MRDateFormatter::initWithDateStringGraphDialog() {
    return configure(QStringLiteral("MMM dd"));
}

MRDateFormatter& MRDateFormatter::configure(const QString& outputPattern) {
    sDateFormatter = OrvaneDateFormatters::ovDateFormatterWithDateFormat(
        QString::fromLatin1(kMRServiceDateFormat));
    outputFormat = platform::DateFormat(outputPattern);
    return *this;
}

QString MRDateFormatter::formattedDateGraph(const QString& dateString) const {
    const auto instant = sDateFormatter.parse(dateString);
    if (!instant) {
        // Only the first 64 characters go to the log, however long the bad input is.
        platform::appLog("Not a service date: \"{}\"", qPrintable(dateString.left(64)));
        return {};
    }
    return outputFormat.format(*instant);
}
