/*
 * Checks an address before the launcher sees it: it must parse in strict mode, use http or https
 * in any letter case, and name a host.
 */
#include "platform/app/UrlOpener.h"

#include <QUrl>
#include <QtGlobal>

#include "platform/app/AppLog.h"

namespace platform {

UrlOpener::UrlOpener(std::shared_ptr<UrlLauncher> launcher) : launcher_(std::move(launcher)) {}

bool UrlOpener::open(const QString& address, std::function<void()> failed) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        // Only the first 200 characters are logged.
        appLog("Refusing to open \"{}\": only http and https web pages are opened",
               qPrintable(address.left(200)));
        return false;
    }
    launcher_->launch(url, std::move(failed));
    return true;
}

}  // namespace platform
