#include "core/MRWebPage.h"

#include "core/MRServiceConstants.h"

namespace {

std::shared_ptr<platform::UrlOpener>& opener() {
    static std::shared_ptr<platform::UrlOpener> shared = std::make_shared<platform::UrlOpener>();
    return shared;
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
    return opener()->open(address);
}

void MRWebPage::setUrlOpener(std::shared_ptr<platform::UrlOpener> newOpener) {
    opener() = std::move(newOpener);
}
