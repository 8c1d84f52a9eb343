#pragma once
// Qt's and ICU's strings are both UTF-16: the ICU adapters (collation, date formats, regular
// expressions) hand texts across by copying the code units, never through another encoding.
//
// Thread: any thread.
#include <unicode/unistr.h>

#include <QString>

namespace platform {

inline icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

inline QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace platform
