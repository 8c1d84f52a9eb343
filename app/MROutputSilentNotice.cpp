/*
 * Routes the audio platform's two reports, output silent and level not kept, into the notice
 * queue. Each report posts a modal alert built from the reported reason, so it takes its turn with
 * the other notices. The destructor clears both tellers.
 */
#include "app/MROutputSilentNotice.h"

#include "app/MRLocalizedString.h"
#include "app/MRNoticeQueue.h"
#include "platform/app/audio/OutputSilentNotice.h"

MROutputSilentNotice::MROutputSilentNotice(MRNoticeQueue& notices, MRAlertPresenter& alerts) {
    // The notice queue and the alert presenter are captured by reference and must outlive this
    // object. why is copied into each notice, because the notice runs later, on the main thread.
    platform::setOutputSilentTeller([&notices, &alerts](const std::string& why) {
        notices.post("OutputSilentNotice", [&alerts, why] { alerts.runModal(alertFor(why)); });
    });
    platform::setLevelNotKeptTeller([&notices, &alerts](const std::string& why) {
        notices.post("LevelNotKeptNotice",
                     [&alerts, why] { alerts.runModal(levelNotKeptAlertFor(why)); });
    });
}

MROutputSilentNotice::~MROutputSilentNotice() {
    // Clearing the tellers stops reports made after destruction from reaching the queue.
    platform::setLevelNotKeptTeller(nullptr);
    platform::setOutputSilentTeller(nullptr);
}

namespace {

// A notice of the output: its title, then why (the output's own words) and what follows.
MRAlert outputNotice(const char* titleKey, const std::string& why, const char* messageKey) {
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText = MRLocalizedString(titleKey);
    // The body reads the reported reason, a full stop, a blank line, then the localized
    // explanation.
    alert.informativeText =
        QString::fromStdString(why) + QStringLiteral(".\n\n") + MRLocalizedString(messageKey);
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}

}  // namespace

MRAlert MROutputSilentNotice::alertFor(const std::string& why) {
    return outputNotice("OUTPUT_SILENT_TITLE", why, "OUTPUT_SILENT_MSG");
}

MRAlert MROutputSilentNotice::levelNotKeptAlertFor(const std::string& why) {
    return outputNotice("LEVEL_NOT_KEPT_TITLE", why, "LEVEL_NOT_KEPT_MSG");
}
