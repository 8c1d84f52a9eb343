#pragma once
// The application's date formatters. Every call makes a new formatter; nothing is cached, so a
// caller may change the one it got.
// Thread: any (each formatter then belongs to its caller).

#include <QString>

#include "platform/app/DateFormat.h"

class OrvaneDateFormatters {
public:
    static platform::DateFormat ovDayAndMonthFormatter();        // "d LLL", local
    static platform::DateFormat ovMonthDayFormatter();           // "LLL, d", local
    static platform::DateFormat ovMinutesAndSecondsFormatter();  // "mm:ss" in "UTC"
    // The given format in GMT with the "en_US_POSIX" locale.
    static platform::DateFormat ovDateFormatterWithDateFormat(const QString& dateFormat);
};
