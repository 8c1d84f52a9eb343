/*
 * Reads settings from environment variables; unset and empty count alike, and both give the
 * caller's fallback.
 */
#include "platform/app/EnvironmentSetting.h"

#include <QtGlobal>

#include "platform/app/AppLog.h"

namespace platform {

QString environmentSetting(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

int environmentIntSetting(const char* name, int fallback) {
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) return fallback;
    bool ok = false;
    const int parsed = value.toInt(&ok);
    // Zero, negatives and text such as "12s" all count as malformed and take the fallback.
    if (!ok || parsed <= 0) {
        appLog("{}={} is not a positive integer; using {}", name, qPrintable(value), fallback);
        return fallback;
    }
    return parsed;
}

}  // namespace platform
