#include <QProcess>
#include <QtGlobal>

#include "platform/app/AppLog.h"
#include "platform/app/UrlLauncher.h"

namespace platform {
namespace {

class XdgUrlLauncher final : public UrlLauncher {
public:
    void launch(const QUrl& url, std::function<void()> failed) override {
        const QString address = url.toString(QUrl::FullyEncoded);
        // xdg-open answers with its exit status, and without a browser it fails at once; with
        // one it may wait for the browser to end. The process object has no parent: at the
        // application's end it is not destroyed, so the browser is not killed with it.
        auto* opener = new QProcess();
        opener->setProcessChannelMode(QProcess::ForwardedChannels);
        QObject::connect(opener, &QProcess::finished, opener,
                         [opener, address, failed](int exitCode, QProcess::ExitStatus status) {
                             opener->deleteLater();
                             if (status == QProcess::NormalExit && exitCode == 0) return;
                             appLog("xdg-open could not open {} (exit status {})",
                                    qPrintable(address), exitCode);
                             if (failed) failed();
                         });
        QObject::connect(opener, &QProcess::errorOccurred, opener,
                         [opener, address, failed](QProcess::ProcessError error) {
                             if (error != QProcess::FailedToStart) return;
                             opener->deleteLater();
                             appLog("Could not start xdg-open for {}", qPrintable(address));
                             if (failed) failed();
                         });
        opener->start(QStringLiteral("xdg-open"), {address});
    }
};

}  // namespace

std::shared_ptr<UrlLauncher> makeDesktopUrlLauncher() {
    return std::make_shared<XdgUrlLauncher>();
}

}  // namespace platform
