#include "app/MROutputSilentNotice.h"

#include "app/MRLocalizedString.h"
#include "app/MRNoticeQueue.h"
#include "platform/app/audio/OutputSilentNotice.h"

MROutputSilentNotice::MROutputSilentNotice(MRNoticeQueue& notices, MRAlertPresenter& alerts) {
    platform::setOutputSilentTeller([&notices, &alerts](const std::string& why) {
        notices.post("OutputSilentNotice", [&alerts, why] { alerts.runModal(alertFor(why)); });
    });
    platform::setLevelNotKeptTeller([&notices, &alerts](const std::string& why) {
        notices.post("LevelNotKeptNotice",
                     [&alerts, why] { alerts.runModal(levelNotKeptAlertFor(why)); });
    });
}

MROutputSilentNotice::~MROutputSilentNotice() {
    platform::setLevelNotKeptTeller(nullptr);
    platform::setOutputSilentTeller(nullptr);
}

MRAlert MROutputSilentNotice::alertFor(const std::string& why) {
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText = MRLocalizedString("OUTPUT_SILENT_TITLE");
    alert.informativeText = QString::fromStdString(why) + QStringLiteral(".\n\n") +
                            MRLocalizedString("OUTPUT_SILENT_MSG");
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}

MRAlert MROutputSilentNotice::levelNotKeptAlertFor(const std::string& why) {
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText = MRLocalizedString("LEVEL_NOT_KEPT_TITLE");
    alert.informativeText = QString::fromStdString(why) + QStringLiteral(".\n\n") +
                            MRLocalizedString("LEVEL_NOT_KEPT_MSG");
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}
