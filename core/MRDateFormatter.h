#pragma once
// Turns a date in the service date format, read as GMT, into the short label of a graph, written
// in the local zone: "yyyy-MM-dd" for the previous-usage view, "MMM dd" for the graph dialog.
// Thread: main thread.

#include <QDateTime>
#include <QString>

#include "platform/app/DateFormat.h"

class MRDateFormatter {
public:
    MRDateFormatter();

    MRDateFormatter& initWithDateStringGraphPrevious();  // output "yyyy-MM-dd"
    MRDateFormatter& initWithDateStringGraphDialog();    // output "MMM dd"

    // The label, or "" (with a log line) when dateString is not in the service date format.
    QString formattedDateGraph(const QString& dateString) const;

    QDateTime date;
    QDateTime dateStr;
    platform::DateFormat outputFormat;
    platform::DateFormat sDateFormatter;

private:
    MRDateFormatter& configure(const QString& outputPattern);
};
