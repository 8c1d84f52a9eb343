#include <QProcess>
#include <QtGlobal>

#include "platform/app/AppLog.h"
#include "platform/app/UrlLauncher.h"

namespace platform {
namespace {

class XdgUrlLauncher final : public UrlLauncher {
public:
    bool launch(const QUrl& url) override {
        const QString address = url.toString(QUrl::FullyEncoded);
        if (QProcess::startDetached(QStringLiteral("xdg-open"), {address})) return true;
        appLog("Could not start xdg-open for {}", qPrintable(address));
        return false;
    }
};

}  // namespace

std::shared_ptr<UrlLauncher> makeDesktopUrlLauncher() {
    return std::make_shared<XdgUrlLauncher>();
}

}  // namespace platform
