#pragma once
// One dated entry of the dBr history: a left and a right ear's nine levels. Read from one member
// of the "dbrValues" object of an account reply, whose name is the entry's date in the service
// date format, read in the local time zone.
// A plain value. Thread: main thread.

#include <QDateTime>
#include <QString>

#include "core/MRDbrIndexData.h"
#include "platform/app/Json.h"

class MRDbrDataViewModel {
public:
    MRDbrDataViewModel();  // date = now, all levels 0

    // All or nothing: with a date that parses and all eighteen members "Left1".."Left9",
    // "Right1".."Right9" JSON numbers, sets the date and levels and gives this model; otherwise
    // gives nullptr, and the levels stay as they were (the caller drops the model).
    MRDbrDataViewModel* updateFromJSON(const QString& dateString, const platform::Json& json);

    QDateTime date;
    MRDbrIndexData left;
    MRDbrIndexData right;
};
