/*
 * Builds Facebook OAuth addresses from bases that the environment can set, and reads the replies.
 * Every address is rebuilt from hostPart of its base, so a path, query or user info in a setting
 * never reaches a request. dialogURL embeds redirectPage and isRedirect compares against that same
 * page, which keeps the two in step. parseRedirect takes the token or the error from the redirect;
 * profileURL and readProfile make and decode the Graph request that follows.
 */
#include "app/MRFacebookLogin.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrlQuery>

#include "platform/app/EnvironmentSetting.h"

namespace {

QString hostPart(const QUrl& base) {
    // The base's scheme, host and port only: a path in a setting must not move the fixed paths.
    return base
        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                  QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

// A missing key, or a value that is not a string (number, null, object), reads as an empty string,
// and readProfile treats an empty email as absent.
QString textOf(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

}  // namespace

// Each part is read through environmentSetting, with the literal shown as its default.
MRFacebookLogin::Settings MRFacebookLogin::settings() {
    return {QUrl(platform::environmentSetting("ORVANE_FACEBOOK_WEB_URL",
                                              QStringLiteral("https://www.facebook.com"))),
            QUrl(platform::environmentSetting("ORVANE_FACEBOOK_GRAPH_URL",
                                              QStringLiteral("https://graph.facebook.com"))),
            platform::environmentSetting("ORVANE_FACEBOOK_CLIENT_ID",
                                         QStringLiteral("5093817264058312"))};
}

QUrl MRFacebookLogin::redirectPage(const Settings& settings) {
    return QUrl(hostPart(settings.webBase) + QStringLiteral("/connect/login_success.html"));
}

QUrl MRFacebookLogin::dialogURL(const Settings& settings) {
    // The redirect page goes into the query as it stands; only the scope's comma is encoded.
    const QString query = QStringLiteral("client_id=") +
                          QString::fromLatin1(QUrl::toPercentEncoding(settings.clientId)) +
                          QStringLiteral(
                              "&response_type=token&scope=public_profile%2Cemail"
                              "&redirect_uri=") +
                          redirectPage(settings).toString(QUrl::FullyEncoded) +
                          QStringLiteral("&display=popup");
    // In StrictMode a joined text with characters not allowed in a URL leaves the URL invalid
    // instead of being repaired.
    return QUrl(hostPart(settings.webBase) + QStringLiteral("/v2.8/dialog/oauth?") + query,
                QUrl::StrictMode);
}

bool MRFacebookLogin::isRedirect(const Settings& settings, const QUrl& url) {
    // Compared as parsed URLs, not as text: "https://host/connect/login_success.html.evil" or a
    // user-info part must not pass for the redirect page.
    const QUrl page = redirectPage(settings);
    return url.isValid() && url.userInfo().isEmpty() &&
           url.scheme().compare(page.scheme(), Qt::CaseInsensitive) == 0 &&
           url.host().compare(page.host(), Qt::CaseInsensitive) == 0 &&
           url.port(page.scheme() == QLatin1String("https") ? 443 : 80) ==
               page.port(page.scheme() == QLatin1String("https") ? 443 : 80) &&
           url.path() == page.path();
}

MRFacebookLogin::RedirectResult MRFacebookLogin::parseRedirect(const QUrl& url) {
    RedirectResult result;
    QString token;
    QString error;
    // The fragment is read still encoded so that an '&' or '=' inside a value does not split the
    // pair; each value is decoded after splitting, with '+' read as a space.
    const QStringList pairs =
        url.fragment(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString& pair : pairs) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? pair : pair.left(equals);
        const QString value =
            equals < 0 ? QString()
                       : QUrl::fromPercentEncoding(pair.mid(equals + 1).toUtf8().replace('+', ' '));
        // The first non-empty access_token is kept; the first error or error_reason is kept, and
        // such a pair with no value reports its own key as the error.
        if (key == QLatin1String("access_token") && token.isEmpty()) token = value;
        if (key == QLatin1String("error") || key == QLatin1String("error_reason")) {
            if (error.isEmpty()) error = value.isEmpty() ? key : value;
        }
    }
    // The query carries the error when the user declined ("?error=access_denied&...#_=_").
    const QUrlQuery query(url);
    if (error.isEmpty() && query.hasQueryItem(QStringLiteral("error"))) {
        error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        if (error.isEmpty()) error = QStringLiteral("error");
    }
    // An error wins over a token, so a fragment that holds both yields no token.
    if (!error.isEmpty()) {
        result.error = error;
    } else if (token.isEmpty()) {
        result.error = QStringLiteral("no access token in the redirect");
    } else {
        result.token = token;
    }
    return result;
}

QUrl MRFacebookLogin::profileURL(const Settings& settings, const QString& token) {
    return QUrl(hostPart(settings.graphBase) +
                    QStringLiteral("/me?fields=id,name,email,first_name,last_name&access_token=") +
                    QString::fromLatin1(QUrl::toPercentEncoding(token)),
                QUrl::StrictMode);
}

std::optional<MRFacebookLogin::Profile> MRFacebookLogin::readProfile(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Invalid JSON, an array or a bare scalar all give nothing.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    Profile profile{textOf(object, "email"), textOf(object, "first_name"),
                    textOf(object, "last_name")};
    if (profile.email.isEmpty()) return std::nullopt;
    return profile;
}
