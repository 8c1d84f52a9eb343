/*
 * Gives the service base URL from its environment setting or the default, with every trailing
 * slash removed.
 */
#include "core/MRServiceConstants.h"

#include "platform/app/EnvironmentSetting.h"

QString MRServiceBaseUrl() {
    QString url = platform::environmentSetting("ORVANE_SERVICE_BASE_URL",
                                               QStringLiteral("https://www.orvane.example"));
    while (url.endsWith('/')) url.chop(1);
    return url;
}
