/*
 * Wraps the platform string table for C-string keys.
 */
#include "app/MRLocalizedString.h"

#include "platform/app/LocalizedStrings.h"

QString MRLocalizedString(const char* key) {
    return platform::localizedString(QString::fromUtf8(key));
}

QString MREmailFaultMessage(MREmailFault fault) {
    const char* key = MREmailFaultMessageKey(fault);
    // A fault without a message key gives an empty string, and only TooLong has kMRMaxEmailLength
    // filled in.
    if (key == nullptr) return {};
    const QString text = MRLocalizedString(key);
    return fault == MREmailFault::TooLong ? text.arg(kMRMaxEmailLength) : text;
}
