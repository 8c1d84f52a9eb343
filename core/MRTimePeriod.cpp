/*
 * Holds a start date and an end date and turns them into a history request's fields.
 */
#include "core/MRTimePeriod.h"

#include "core/MRServiceConstants.h"
#include "platform/app/DateFormat.h"

MRTimePeriod::MRTimePeriod(QDateTime startDate, QDateTime endDate)
    : startDate_(std::move(startDate)), endDate_(std::move(endDate)) {}

int MRTimePeriod::getLocalOffset() {
    return QDateTime::currentDateTime().offsetFromUtc();
}

// Both dates are written in local time with the POSIX locale, so the literal Z does not mean UTC.
// The offset is the one in force now, not at either date.
QVariantMap MRTimePeriod::getJSONForRequest() const {
    const platform::DateFormat format(QString::fromLatin1(kMRServiceDateFormat), std::nullopt,
                                      QStringLiteral("en_US_POSIX"));
    return {{QStringLiteral("startdate"), format.format(startDate_)},
            {QStringLiteral("enddate"), format.format(endDate_)},
            {QStringLiteral("offset"), getLocalOffset()}};
}
