#include <QtGlobal>

#include "platform/app/EnvironmentSetting.h"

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
    if (!ok || parsed <= 0) {
        qWarning("%s=%s is not a positive integer; using %d", name, qPrintable(value), fallback);
        return fallback;
    }
    return parsed;
}

}  // namespace platform
