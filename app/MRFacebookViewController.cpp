/*
 * Runs Facebook sign-in in a web view inside a window of its own. viewDidLoad builds the view and
 * loads the OAuth dialog, or shows an error label when no web view can be made. Every navigation
 * passes through webViewWillNavigate, which catches the redirect page and turns its token into a
 * Graph profile request. The profile reply fills the shared user info before the delegate is told.
 * finished_ keeps a later redirect or profile reply from reaching the delegate after an outcome or
 * a cancel, and dialogType picks the sign-up or login variant of each delegate call.
 */
#include "app/MRFacebookViewController.h"

#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRFacebookLogin.h"
#include "app/MRKitStartUp.h"
#include "app/MRLocalizedString.h"
#include "app/MRSheetWidgets.h"
#include "app/MRWebDialogView.h"
#include "core/MRSignInType.h"
#include "core/MRUserInfo.h"
#include "platform/app/AppLog.h"
#include "platform/app/HttpClient.h"

// In a window of its own: the web view must never enter the main window's widget tree.
MRFacebookViewController::MRFacebookViewController(QWidget* parent)
    : MRSheet(parent, MRSheetWindow::Own) {
    setObjectName(QStringLiteral("FacebookViewController"));
}

MRFacebookViewController::~MRFacebookViewController() = default;

void MRFacebookViewController::viewDidLoad() {
    setAttribute(Qt::WA_StyledBackground, true);
    setSheetStyle();
    auto* layout = new QVBoxLayout(this);
    const MRFacebookLogin::Settings settings = MRFacebookLogin::settings();

    webView_ = MRMakeWebDialogView(this);
    // When MRMakeWebDialogView gives nullptr, the sheet offers only the error text and Cancel.
    if (webView_ != nullptr) {
        webView_->setObjectName(QStringLiteral("webView"));
        webView_->setMinimumSize(480, 420);
        layout->addWidget(webView_, 1);
        // The page's script errors go to the crash kit like those of any other web view.
        MRMonitorWebViewErrors(*webView_);
        webView_->setNavigationFilter([this](const QUrl& url) { return webViewWillNavigate(url); });
        webView_->load(MRFacebookLogin::dialogURL(settings));
    } else {
        unavailable_ = new QLabel(MRLocalizedString("FACEBOOK_SIGNIN_ERROR"), this);
        unavailable_->setObjectName(QStringLiteral("unavailable"));
        MRShowErrorsIn(unavailable_);
        layout->addWidget(unavailable_, 1);
    }

    cancelButton_ = new QPushButton(MRLocalizedString("CANCEL_TITLE"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(cancelButton_, 0, Qt::AlignRight);
    connect(cancelButton_, &QPushButton::clicked, this,
            &MRFacebookViewController::facebookButtonCancelled);
}

void MRFacebookViewController::facebookButtonCancelled() {
    // A profile reply still on its way must not reach the delegate after Cancel.
    finished_ = true;
    if (profileReply_) profileReply_->abort();
    sendCancelled();
}

bool MRFacebookViewController::webViewWillNavigate(const QUrl& url) {
    const MRFacebookLogin::Settings settings = MRFacebookLogin::settings();
    // Any address other than the redirect page loads normally, including Facebook's own login and
    // consent pages.
    if (!MRFacebookLogin::isRedirect(settings, url)) return true;
    // The redirect is never loaded: the token stays out of the page and its history.
    if (redirectCaught_ || finished_) return false;
    redirectCaught_ = true;
    const MRFacebookLogin::RedirectResult result = MRFacebookLogin::parseRedirect(url);
    if (!result.token) {
        platform::appLog("Orvane: Facebook sign-in ended without a token: {}",
                         qPrintable(result.error));
        finished_ = true;
        sendUnsuccessful();
        return false;
    }
    requestProfile(*result.token);
    return false;
}

void MRFacebookViewController::requestProfile(const QString& token) {
    const QUrl url = MRFacebookLogin::profileURL(MRFacebookLogin::settings(), token);
    // The profile address is built from the Graph base that the environment can set; when the
    // platform refuses it, the delegate hears of a failure.
    if (!platform::isAllowedServiceUrl(url)) {
        platform::appLog("Orvane: Facebook profile address refused (https or loopback only)");
        finished_ = true;
        sendUnsuccessful();
        return;
    }
    // The network manager is made at the first request and belongs to the sheet as its Qt child.
    if (network_ == nullptr) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // Redirects of the profile request are followed only within the same origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(
        static_cast<int>(platform::HttpClientOptions::defaultTransferTimeout().count()));
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network_->get(request);
    // Kept so that Cancel can abort the request while it is still on its way.
    profileReply_ = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { profileReplyFinished(reply); });
}

void MRFacebookViewController::profileReplyFinished(QNetworkReply* reply) {
    // deleteLater comes first so that every early return still frees the reply; an abort from
    // Cancel also ends here, and finished_ then drops it.
    reply->deleteLater();
    if (finished_) return;
    finished_ = true;
    // The Graph API answers errors as JSON objects without "email"; those fail below.
    const QByteArray body =
        reply->error() == QNetworkReply::NoError ||
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
            ? reply->readAll()
            : QByteArray();
    const std::optional<MRFacebookLogin::Profile> profile = MRFacebookLogin::readProfile(body);
    if (!profile) {
        platform::appLog("Orvane: Facebook profile request failed or carried no e-mail");
        sendUnsuccessful();
        return;
    }
    MRUserInfo& user = MRUserInfo::sharedInstance();
    user.email = profile->email;
    user.firstName = profile->firstName;
    user.lastName = profile->lastName;
    // Only the sign-up path marks the user as a Facebook sign-in; login leaves signInType as it
    // was.
    if (dialogType == MRFacebookDialogType::Register) user.signInType = MRSignInType::Facebook;
    sendSuccessful();
}

// The three send functions do nothing without a delegate, and dialogType picks the sign-up or
// login method.
void MRFacebookViewController::sendCancelled() {
    if (delegate == nullptr) return;
    if (dialogType == MRFacebookDialogType::Register) {
        delegate->facebookDialogSignUpCancelled(this);
    } else {
        delegate->facebookDialogLoginCancelled(this);
    }
}

void MRFacebookViewController::sendSuccessful() {
    if (delegate == nullptr) return;
    if (dialogType == MRFacebookDialogType::Register) {
        delegate->facebookDialogSignUpSuccessful(this);
    } else {
        delegate->facebookDialogLoginSuccessful(this);
    }
}

void MRFacebookViewController::sendUnsuccessful() {
    if (delegate == nullptr) return;
    if (dialogType == MRFacebookDialogType::Register) {
        delegate->facebookDialogSignUpUnsuccessful(this);
    } else {
        delegate->facebookDialogLoginUnsuccessful(this);
    }
}
