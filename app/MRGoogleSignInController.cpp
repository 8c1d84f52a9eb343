#include "app/MRGoogleSignInController.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthHttpServerReplyHandler>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/MRLocalizedString.h"
#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/HttpClient.h"
#include "platform/app/UrlLauncher.h"
#include "platform/app/UrlOpener.h"
#include "platform/app/secrets/SecretStore.h"

MRGoogleSignInController::Settings MRGoogleSignInController::settings() {
    using platform::environmentSetting;
    return {
        environmentSetting(
            "ORVANE_GOOGLE_CLIENT_ID",
            QStringLiteral(
                "482915730461-q8wz3kd0m5ht1vrx7cpa2lyn6gbe4sfj.apps.googleusercontent.com")),
        environmentSetting("ORVANE_GOOGLE_CLIENT_SECRET",
                           QStringLiteral("Qm7TzRw2LpXa9VdKc4NbHs0E")),
        QUrl(environmentSetting("ORVANE_GOOGLE_AUTH_URL",
                                QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"))),
        QUrl(environmentSetting("ORVANE_GOOGLE_TOKEN_URL",
                                QStringLiteral("https://oauth2.googleapis.com/token"))),
        QUrl(environmentSetting("ORVANE_GOOGLE_USERINFO_URL",
                                QStringLiteral("https://www.googleapis.com/oauth2/v3/userinfo"))),
        // The basic-profile scope, and e-mail and profile so that the user-info reply carries
        // the address and the names the account screens need.
        QStringLiteral("https://www.googleapis.com/auth/plus.me email profile"),
    };
}

MRGoogleSignInController* MRGoogleSignInController::make(const Settings& settings,
                                                         const QString& keychainItemName,
                                                         QWidget* parent) {
    if (settings.clientID.isEmpty() || !platform::isAllowedServiceUrl(settings.authorizationURL) ||
        !platform::isAllowedServiceUrl(settings.tokenURL) ||
        !platform::isAllowedServiceUrl(settings.userInfoURL)) {
        platform::appLog("Orvane: Google sign-in is not configured (client or endpoints)");
        return nullptr;
    }
    return new MRGoogleSignInController(settings, keychainItemName, platform::defaultSecretStore(),
                                        platform::makeDesktopUrlLauncher(), parent);
}

MRGoogleSignInController::MRGoogleSignInController(Settings settings, QString keychainItemName,
                                                   std::shared_ptr<platform::SecretStore> store,
                                                   std::shared_ptr<platform::UrlLauncher> launcher,
                                                   QWidget* parent)
    : MRSheet(parent),
      settings_(std::move(settings)),
      keychainItemName_(std::move(keychainItemName)),
      store_(std::move(store)),
      launcher_(std::move(launcher)) {
    setObjectName(QStringLiteral("GoogleSignInController"));
}

MRGoogleSignInController::~MRGoogleSignInController() = default;

void MRGoogleSignInController::viewDidLoad() {
    setAttribute(Qt::WA_StyledBackground, true);
    setSheetStyle();
    auto* layout = new QVBoxLayout(this);
    message_ = new QLabel(MRLocalizedString("GOOGLE_CONTINUE_IN_BROWSER"), this);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    layout->addWidget(message_, 1);
    // The address to copy when no browser opens: some hundred characters without a blank, which
    // a label would keep on one line as wide as the address (over a thousand pixels, past the
    // main window). It is broken anywhere to the sheet's width instead, and copied as it is.
    address_ = new QPlainTextEdit(this);
    address_->setObjectName(QStringLiteral("address"));
    address_->setReadOnly(true);
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    address_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    address_->setWordWrapMode(QTextOption::WrapAnywhere);
    address_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    address_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    address_->hide();
    layout->addWidget(address_);
    cancelButton_ = new QPushButton(MRLocalizedString("CANCEL_TITLE"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(cancelButton_, 0, Qt::AlignRight);
    connect(cancelButton_, &QPushButton::clicked, this,
            &MRGoogleSignInController::cancelButtonClicked);
    preferredContentSize = QSize(420, 160);
}

QByteArray MRGoogleSignInController::makeCodeVerifier() {
    // 32 random bytes give 43 characters of base64url, the shortest verifier allowed.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray MRGoogleSignInController::codeChallengeS256(const QByteArray& verifier) {
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

void MRGoogleSignInController::signInSheetModalForWindow(QWidget* window,
                                                         CompletionHandler handler) {
    if (handler_) {
        platform::appLog("Orvane: a Google sign-in is already running");
        return;
    }
    handler_ = std::move(handler);
    userProfile_.clear();
    presentAsSheet(window);
    startFlow();
}

void MRGoogleSignInController::startFlow() {
    network_ = new QNetworkAccessManager(this);
    // One listener on the loopback address for this sign-in only, on a port the system picks.
    replyHandler_ =
        new QOAuthHttpServerReplyHandler(QHostAddress(QHostAddress::LocalHost), 0, this);
    if (!replyHandler_->isListening()) {
        finish(std::nullopt, QStringLiteral("cannot listen on the loopback address"));
        return;
    }
    flow_ = new QOAuth2AuthorizationCodeFlow(this);
    flow_->setNetworkAccessManager(network_);
    flow_->setReplyHandler(replyHandler_);
    flow_->setAuthorizationUrl(settings_.authorizationURL);
    flow_->setAccessTokenUrl(settings_.tokenURL);
    flow_->setClientIdentifier(settings_.clientID);
    flow_->setClientIdentifierSharedKey(settings_.clientSecret);
    flow_->setScope(settings_.scope);

    // PKCE by hand: this Qt's flow knows the state parameter but not the code challenge.
    codeVerifier_ = makeCodeVerifier();
    flow_->setModifyParametersFunction([this](QAbstractOAuth::Stage stage,
                                              QMultiMap<QString, QVariant>* parameters) {
        if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
            parameters->insert(QStringLiteral("code_challenge"),
                               QString::fromLatin1(codeChallengeS256(codeVerifier_)));
            parameters->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
            parameters->insert(QStringLiteral("code_verifier"), QString::fromLatin1(codeVerifier_));
        }
    });

    connect(flow_, &QAbstractOAuth::authorizeWithBrowser, this, [this](const QUrl& url) {
        const QString address = url.toString(QUrl::FullyEncoded);
        QPointer<MRGoogleSignInController> self(this);
        const bool handedOver = platform::UrlOpener(launcher_).open(address, [self, address] {
            // No browser: the address to copy into one, and the sign-in goes on waiting for
            // its redirect.
            if (self != nullptr && self->handler_) self->showAddressToCopy(address);
        });
        if (!handedOver) finish(std::nullopt, QStringLiteral("the browser could not be opened"));
    });
    connect(flow_, &QAbstractOAuth2::error, this,
            [this](const QString& error, const QString& description, const QUrl&) {
                finish(std::nullopt, description.isEmpty() ? error : error + ": " + description);
            });
    connect(flow_, &QAbstractOAuth::granted, this, &MRGoogleSignInController::tokensGranted);
    // This Qt's flow drops a failed or malformed token reply with a warning only; the sign-in
    // would wait for ever. Once the reply handler has had the token reply, no grant means it
    // failed.
    connect(network_, &QNetworkAccessManager::finished, this, [this](QNetworkReply* reply) {
        if (reply->url().adjusted(QUrl::RemoveQuery) !=
            settings_.tokenURL.adjusted(QUrl::RemoveQuery)) {
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (flow_ != nullptr && flow_->status() != QAbstractOAuth::Status::Granted &&
                    handler_) {
                    finish(std::nullopt, QStringLiteral("the token request failed"));
                }
            },
            Qt::QueuedConnection);
    });
    flow_->grant();
    // This Qt's flow reports a redirect's error before it compares the state, so a page that
    // merely knows the listener's port could end the sign-in with "?error=...". Every redirect
    // passes the state check here first; only the sign-in's own reaches the flow.
    disconnect(replyHandler_, &QAbstractOAuthReplyHandler::callbackReceived, flow_, nullptr);
    connect(replyHandler_, &QAbstractOAuthReplyHandler::callbackReceived, this,
            &MRGoogleSignInController::redirectReceived);
}

void MRGoogleSignInController::redirectReceived(const QVariantMap& values) {
    if (flow_ == nullptr || !handler_) return;
    const QString state =
        QUrl::fromPercentEncoding(values.value(QStringLiteral("state")).toByteArray());
    if (state.isEmpty() || state != flow_->state()) {
        platform::appLog("Orvane: a Google redirect without this sign-in's state was ignored");
        return;
    }
    emit flow_->authorizationCallbackReceived(values);
}

void MRGoogleSignInController::showAddressToCopy(const QString& address) {
    message_->setText(MRLocalizedString("GOOGLE_BROWSER_NOT_OPENED"));
    address_->setPlainText(address);
    address_->show();
    layout()->activate();
    // As tall as the address needs at the sheet's width, laid out as the field lays it out, up
    // to a bound past which it scrolls.
    const qreal margin = address_->document()->documentMargin();
    // Measured as if the scroll bar showed: lines no longer than that fit the field either way.
    const qreal textWidth = address_->viewport()->width() - 2 * margin -
                            (address_->verticalScrollBar()->isVisible()
                                 ? 0
                                 : address_->verticalScrollBar()->sizeHint().width());
    QTextLayout lines(address, address_->document()->defaultFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    lines.setTextOption(option);
    lines.beginLayout();
    qreal textHeight = 0;
    int count = 0;
    for (QTextLine line = lines.createLine(); line.isValid() && count < kMostAddressLines;
         line = lines.createLine(), ++count) {
        line.setLineWidth(textWidth);
        line.setLeadingIncluded(true);
        textHeight += line.height();
    }
    lines.endLayout();
    // Round the text: the document's margin above and below (and the pixel the field keeps
    // below its last line), and the frame and padding round the viewport.
    const int around = static_cast<int>(std::ceil(2 * margin)) + 1 + address_->height() -
                       address_->viewport()->height();
    address_->setFixedHeight(static_cast<int>(std::ceil(textHeight)) + around);
    // Taller by the address; never wider than the sheet was.
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    resize(width(), std::max(height(), needed));
}

void MRGoogleSignInController::tokensGranted() {
    if (!handler_) return;
    persistAuthorization();
    QNetworkReply* reply = flow_->get(settings_.userInfoURL);
    profileReply_ = reply;
    connect(reply, &QNetworkReply::finished, this, &MRGoogleSignInController::profileReplyFinished);
}

void MRGoogleSignInController::profileReplyFinished() {
    QNetworkReply* reply = profileReply_;
    if (reply == nullptr) return;
    reply->deleteLater();
    profileReply_ = nullptr;
    if (!handler_) return;
    if (reply->error() != QNetworkReply::NoError) {
        finish(std::nullopt, QStringLiteral("the profile request failed: ") + reply->errorString());
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        finish(std::nullopt, QStringLiteral("the profile reply is not a JSON object"));
        return;
    }
    const QVariantMap profile = document.object().toVariantMap();
    if (shouldFetchGoogleUserProfile_) userProfile_ = profile;
    const QVariant email = profile.value(QStringLiteral("email"));
    finish(
        MRGoogleAuthorization{email.typeId() == QMetaType::QString ? email.toString() : QString()},
        QString());
}

void MRGoogleSignInController::persistAuthorization() {
    if (!shouldPersistUser_ || store_ == nullptr) return;
    QJsonObject authorization{
        {QStringLiteral("access_token"), flow_->token()},
        {QStringLiteral("refresh_token"), flow_->refreshToken()},
        {QStringLiteral("expires_at"), flow_->expirationAt().toString(Qt::ISODate)},
        {QStringLiteral("scope"), flow_->scope()},
    };
    std::string error;
    if (!store_->store(keychainItemName_.toStdString(),
                       QJsonDocument(authorization).toJson(QJsonDocument::Compact).toStdString(),
                       &error)) {
        // The sign-in itself worked; only the next one will ask again.
        platform::appLog("Orvane: the Google authorization was not kept: {}", error);
    }
}

void MRGoogleSignInController::cancelButtonClicked() {
    if (!handler_) return;
    finish(std::nullopt, QStringLiteral("cancelled"));
}

void MRGoogleSignInController::finish(std::optional<MRGoogleAuthorization> authorization,
                                      const QString& error) {
    if (!handler_) return;
    CompletionHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (!error.isEmpty()) platform::appLog("Orvane: Google sign-in failed: {}", qPrintable(error));
    // Nothing of this sign-in may answer later: the listener closes, replies are dropped.
    if (profileReply_) profileReply_->abort();
    if (flow_ != nullptr) {
        flow_->disconnect(this);
        flow_->deleteLater();
        flow_ = nullptr;
    }
    if (replyHandler_ != nullptr) {
        replyHandler_->close();
        replyHandler_->deleteLater();
        replyHandler_ = nullptr;
    }
    if (network_ != nullptr) {
        network_->disconnect(this);
        network_->deleteLater();
        network_ = nullptr;
    }
    codeVerifier_.clear();
    dismiss();
    handler(authorization, error);
}
