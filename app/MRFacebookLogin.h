#pragma once
// The addresses and replies of Facebook's OAuth login without a web view: the login dialog's
// URL, the test for the redirect to the login-success page, the redirect fragment's parsing and
// the Graph API profile request and reply.
//
// Hosts are settings (ORVANE_FACEBOOK_WEB_URL, default "https://www.facebook.com", and
// ORVANE_FACEBOOK_GRAPH_URL, default "https://graph.facebook.com"); the client identifier is
// ORVANE_FACEBOOK_CLIENT_ID.
//
// Thread: any (pure functions of their arguments, plus reading the environment in settings()).

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

class MRFacebookLogin {
public:
    struct Settings {
        QUrl webBase;    // scheme, host and port of Facebook's web pages
        QUrl graphBase;  // scheme, host and port of the Graph API
        QString clientId;
    };
    static Settings settings();

    // The OAuth dialog: "/v2.8/dialog/oauth" with client_id, response_type=token, the scope,
    // redirect_uri and display=popup.
    static QUrl dialogURL(const Settings& settings);
    // "/connect/login_success.html" on the web host.
    static QUrl redirectPage(const Settings& settings);
    // True when url is the login-success page of the web host (any query or fragment).
    static bool isRedirect(const Settings& settings, const QUrl& url);

    // The outcome carried in the redirect's fragment ("access_token=...&expires_in=..."): the
    // token, or the reason there is none (an "error" pair, or no non-empty "access_token").
    struct RedirectResult {
        std::optional<QString> token;
        QString error;  // set when token is empty
    };
    static RedirectResult parseRedirect(const QUrl& url);

    // "/me" on the Graph host with the fields and the token, percent-encoded.
    static QUrl profileURL(const Settings& settings, const QString& token);

    // The profile reply: a JSON object with a text "email". Names missing or not text read as
    // empty texts. Nothing when the reply is not such an object.
    struct Profile {
        QString email;
        QString firstName;
        QString lastName;
    };
    static std::optional<Profile> readProfile(const QByteArray& body);
};
