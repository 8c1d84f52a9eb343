/*
 * Sends every page through one shared URL opener, which can be replaced. When the desktop fails to
 * open a page, it tells the user through an alert presenter, if one has been set.
 */
#include "core/MRWebPage.h"

#include "core/MRAlertPresenter.h"
#include "core/MRServiceConstants.h"
#include "platform/app/LocalizedStrings.h"

namespace {

// Made on first use. setUrlOpener replaces it for every open that follows, including pages already
// named by the other operations.
std::shared_ptr<platform::UrlOpener>& opener() {
    static std::shared_ptr<platform::UrlOpener> shared = std::make_shared<platform::UrlOpener>();
    return shared;
}

// Not owned. It stays null until setAlertPresenter is called.
MRAlertPresenter*& alertPresenter() {
    static MRAlertPresenter* presenter = nullptr;
    return presenter;
}

// A modal alert with one default OK button shows the address as its informative text, so the user
// can copy it.
void tellNotOpened(const QString& address) {
    MRAlertPresenter* alerts = alertPresenter();
    if (alerts == nullptr) return;  // the launcher has logged it
    MRAlert alert;
    alert.messageText = platform::localizedString(QStringLiteral("BROWSER_NOT_OPENED"));
    alert.informativeText = address;
    alert.buttons = {{0, platform::localizedString(QStringLiteral("OK_TITLE")), true}};
    alerts->runModal(alert);
}

}  // namespace

void MRWebPage::openMirethWebsite() {
    openURLString(MRServiceBaseUrl() + QStringLiteral("/"));
}

void MRWebPage::openResetPasswordPage() {
    openURLString(MRServiceBaseUrl() + QStringLiteral("/changepassword"));
}

void MRWebPage::openWebPage(const QString& address) {
    openURLString(address);
}

bool MRWebPage::openURLString(const QString& address) {
    // The address is captured by value, so the failure callback still has it whenever the opener
    // calls it.
    return opener()->open(address, [address] { tellNotOpened(address); });
}

void MRWebPage::setUrlOpener(std::shared_ptr<platform::UrlOpener> newOpener) {
    opener() = std::move(newOpener);
}

void MRWebPage::setAlertPresenter(MRAlertPresenter* alerts) {
    alertPresenter() = alerts;
}
