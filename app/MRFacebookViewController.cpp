#include "app/MRFacebookViewController.h"

MRFacebookViewController::MRFacebookViewController(QWidget* parent) : MRSheet(parent) {}
MRFacebookViewController::~MRFacebookViewController() = default;
void MRFacebookViewController::viewDidLoad() {}
void MRFacebookViewController::facebookButtonCancelled() {
    sendCancelled();
}
bool MRFacebookViewController::webViewWillNavigate(const QUrl&) {
    return true;
}
void MRFacebookViewController::requestProfile(const QString&) {}
void MRFacebookViewController::profileReplyFinished(QNetworkReply*) {}
void MRFacebookViewController::sendCancelled() {
    if (delegate == nullptr) return;
    if (dialogType == MRFacebookDialogType::Register) {
        delegate->facebookDialogSignUpCancelled(this);
    } else {
        delegate->facebookDialogLoginCancelled(this);
    }
}
void MRFacebookViewController::sendSuccessful() {}
void MRFacebookViewController::sendUnsuccessful() {}
