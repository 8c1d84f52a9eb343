#include "app/MRFacebookLogin.h"

MRFacebookLogin::Settings MRFacebookLogin::settings() {
    return {};
}
QUrl MRFacebookLogin::dialogURL(const Settings&) {
    return {};
}
QUrl MRFacebookLogin::redirectPage(const Settings&) {
    return {};
}
bool MRFacebookLogin::isRedirect(const Settings&, const QUrl&) {
    return false;
}
MRFacebookLogin::RedirectResult MRFacebookLogin::parseRedirect(const QUrl&) {
    return {};
}
QUrl MRFacebookLogin::profileURL(const Settings&, const QString&) {
    return {};
}
std::optional<MRFacebookLogin::Profile> MRFacebookLogin::readProfile(const QByteArray&) {
    return std::nullopt;
}
