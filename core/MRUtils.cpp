/*
 * Gathers the device and application facts that account requests send: the OS type and version,
 * the distributor code, the app version, and whether the locale's territory is Portugal.
 */
#include "core/MRUtils.h"

#include <QLocale>
#include <QStringList>
#include <QSysInfo>

#include "core/MRServiceConstants.h"
#include "platform/app/AppLog.h"
#include "platform/app/MainBundleInfo.h"

QString MRUtils::getOSType() {
    return QStringLiteral("Macintosh");
}

QString MRUtils::getDistributorCode() {
    return QString::fromLatin1(kDistributorCode);
}

QString MRUtils::getAppVersion() {
    // The bundle's Info.plist is where the build writes the version; nothing sets Qt's own.
    return platform::mainBundleShortVersion().value_or(QStringLiteral("1.3.3"));
}

QString MRUtils::getOSVersion() {
    // The first three parts are read; any part that is missing, unreadable or negative stays 0.
    // "14.2" gives "14.2.0" and "abc.5" gives "0.5.0".
    long numbers[3] = {0, 0, 0};
    const QStringList parts = QSysInfo::productVersion().split('.');
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        bool ok = false;
        const long value = parts[i].toLong(&ok);
        if (ok && value >= 0) numbers[i] = value;
    }
    return QStringLiteral("%1.%2.%3").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]);
}

bool MRUtils::isLocalePortugal() {
    const QLocale locale;
    const QString code = QLocale::territoryToCode(locale.territory());
    // The locale name and territory code are logged on every call, before the comparison.
    platform::appLog(qPrintable(locale.name()));
    platform::appLog(qPrintable(code));
    return code == QLatin1String("PT");
}

bool MRUtils::isStringEmpty(const QString& text) {
    return text.trimmed().isEmpty();
}
