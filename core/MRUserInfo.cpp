/*
 * Keeps one shared user record, made on first use and never deleted, and joins its names for
 * display.
 */
#include "core/MRUserInfo.h"

MRUserInfo::MRUserInfo()
    : usageURLLink(QStringLiteral("https://www.youtube.com/watch?v=orvaneHowTo")) {}

MRUserInfo& MRUserInfo::sharedInstance() {
    static MRUserInfo* shared = new MRUserInfo();
    return *shared;
}

QString MRUserInfo::getName() const {
    if (firstName.isEmpty() || lastName.isEmpty()) return QStringLiteral("Anonymous");
    return firstName + QLatin1Char(' ') + lastName;
}
