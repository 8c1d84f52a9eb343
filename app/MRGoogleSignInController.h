#pragma once
// Google sign-in. Google refuses sign-in inside embedded web views, so the sheet only asks the
// user to continue in the browser (with Cancel) while the OAuth2 authorization-code flow runs
// there: PKCE (S256) and the state are checked, and the redirect comes back to a one-shot HTTP
// listener on 127.0.0.1. After the token exchange the user's profile is read from Google's
// user-info endpoint (it carries the account's e-mail).
//
// The client identifier and secret and the endpoints are settings (see settings()). When told to
// persist the user, the authorization (tokens) is kept in the Secret Service under the keychain
// item name, nowhere else. The sheet never dismisses itself before the handler runs: it hides
// itself just before calling the handler, which then presents the sheet it replaced.
//
// Thread: main thread only. The store and the launcher are shared.

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/MRSheet.h"

class QLabel;
class QNetworkAccessManager;
class QOAuth2AuthorizationCodeFlow;
class QOAuthHttpServerReplyHandler;
class QPlainTextEdit;
class QPushButton;

namespace platform {
class SecretStore;
class UrlLauncher;
}  // namespace platform

// What a finished sign-in hands back.
struct MRGoogleAuthorization {
    QString userEmail;  // empty when the profile carried none
};

class MRGoogleSignInController final : public MRSheet {
    Q_OBJECT

public:
    struct Settings {
        QString clientID;       // ORVANE_GOOGLE_CLIENT_ID
        QString clientSecret;   // ORVANE_GOOGLE_CLIENT_SECRET
        QUrl authorizationURL;  // ORVANE_GOOGLE_AUTH_URL
        QUrl tokenURL;          // ORVANE_GOOGLE_TOKEN_URL
        QUrl userInfoURL;       // ORVANE_GOOGLE_USERINFO_URL
        QString scope;
    };
    // The settings read from the environment, with Google's values as defaults.
    static Settings settings();

    // authorization is nothing when error is set (the user cancelled, the browser could not be
    // opened, the provider refused, or a reply was malformed).
    using CompletionHandler = std::function<void(
        const std::optional<MRGoogleAuthorization>& authorization, const QString& error)>;

    // Nothing (with a log line) when the settings lack a client identifier or an endpoint.
    static MRGoogleSignInController* make(const Settings& settings, const QString& keychainItemName,
                                          QWidget* parent);
    MRGoogleSignInController(Settings settings, QString keychainItemName,
                             std::shared_ptr<platform::SecretStore> store,
                             std::shared_ptr<platform::UrlLauncher> launcher,
                             QWidget* parent = nullptr);
    ~MRGoogleSignInController() override;

    // Keep the authorization in the Secret Service (signing in).
    void setShouldPersistUser(bool persist) { shouldPersistUser_ = persist; }
    // Keep the profile for userProfile() (signing up).
    void setShouldFetchGoogleUserProfile(bool fetch) { shouldFetchGoogleUserProfile_ = fetch; }
    // The user-info reply ("email", "given_name", "family_name", "gender", ...), once fetched.
    const QVariantMap& userProfile() const { return userProfile_; }

    // Presents the sheet over window, opens the browser and calls handler once, after hiding the
    // sheet. Calling it again while a sign-in runs is refused with a log line.
    void signInSheetModalForWindow(QWidget* window, CompletionHandler handler);

    // The Cancel button: ends the flow; the handler hears an error.
    void cancelButtonClicked();

    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* messageLabel() const { return message_; }
    // The address to copy into a browser, shown when none could be opened.
    QPlainTextEdit* addressField() const { return address_; }

    // PKCE (RFC 7636): a fresh verifier of 43 characters of the unreserved set, and its S256
    // challenge (base64url of its SHA-256, without padding).
    static QByteArray makeCodeVerifier();
    static QByteArray codeChallengeS256(const QByteArray& verifier);

protected:
    void viewDidLoad() override;

private:
    void startFlow();
    // A redirect to the listener: handed to the flow only with this sign-in's state.
    void redirectReceived(const QVariantMap& values);
    void showAddressToCopy(const QString& address);
    void tokensGranted();
    void profileReplyFinished();
    void finish(std::optional<MRGoogleAuthorization> authorization, const QString& error);
    void persistAuthorization();

    Settings settings_;
    QString keychainItemName_;
    std::shared_ptr<platform::SecretStore> store_;
    std::shared_ptr<platform::UrlLauncher> launcher_;
    bool shouldPersistUser_ = false;
    bool shouldFetchGoogleUserProfile_ = false;
    QVariantMap userProfile_;
    CompletionHandler handler_;
    QByteArray codeVerifier_;
    QOAuth2AuthorizationCodeFlow* flow_ = nullptr;
    QOAuthHttpServerReplyHandler* replyHandler_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    QPointer<class QNetworkReply> profileReply_;
    // The address field grows with the address up to this many lines; a longer one scrolls.
    static constexpr int kMostAddressLines = 12;

    QLabel* message_ = nullptr;
    QPlainTextEdit* address_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};
