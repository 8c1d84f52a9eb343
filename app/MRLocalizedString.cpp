#include "app/MRLocalizedString.h"

#include "platform/app/LocalizedStrings.h"

QString MRLocalizedString(const char* key) {
    return platform::localizedString(QString::fromUtf8(key));
}
