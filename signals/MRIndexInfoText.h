#pragma once
// Texts of the information panels. Thread: any.

#include <QString>

// An index number with at least three digits; a negative index shows as "000".
inline QString MRIndexNumberText(int index) {
    return QString::asprintf("%03d", index < 0 ? 0 : index);
}
