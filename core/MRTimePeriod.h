#pragma once
// A pair of dates with the JSON form of a history request. Immutable once made.
// Thread: main thread.

#include <QDateTime>
#include <QVariantMap>

class MRTimePeriod {
public:
    MRTimePeriod(QDateTime startDate, QDateTime endDate);

    QDateTime getStartDate() const { return startDate_; }
    QDateTime getEndDate() const { return endDate_; }
    // The local zone's offset from GMT in seconds, east positive, now.
    static int getLocalOffset();
    // {"startdate", "enddate"} in the service date format in local time, and "offset".
    QVariantMap getJSONForRequest() const;

private:
    QDateTime startDate_;
    QDateTime endDate_;
};
