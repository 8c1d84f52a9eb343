#include "ServiceApi.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QVersionNumber>
#include <algorithm>
#include <cstdio>

#include "core/MRFieldRules.h"

namespace service {

namespace {

Response json(int status, const QJsonObject& object) {
    return {status, QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString()};
}

Response empty(int status) {
    return {status, "{}"};
}

std::string text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString().toStdString();
}

// NUL, line breaks, escapes and the other C0 and C1 controls: no e-mail or name holds one, and a
// NUL cuts the text short where the database hands it back as a C string.
bool hasControlCharacter(const QJsonObject& object, const char* key) {
    const QString value = object.value(QLatin1String(key)).toString();
    return std::any_of(value.cbegin(), value.cend(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

bool hasText(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).isString();
}

QJsonObject historyObject(const std::map<std::string, Levels>& history) {
    QJsonObject values;
    for (const auto& [date, levels] : history) {
        QJsonObject entry;
        for (int band = 0; band < 9; ++band) {
            entry.insert(QStringLiteral("Left%1").arg(band + 1), levels[static_cast<size_t>(band)]);
            entry.insert(QStringLiteral("Right%1").arg(band + 1),
                         levels[static_cast<size_t>(band + 9)]);
        }
        values.insert(QString::fromStdString(date), entry);
    }
    return values;
}

// The demo banners: their pictures' colours and the links they open (a video and two pages).
struct DemoBanner {
    QColor background;
    QColor accent;
    const char* webpage;
};
const DemoBanner kDemoBanners[] = {
    {QColor(32, 84, 120), QColor(93, 188, 210), "https://www.youtube.com/watch?v=Orv4neDem01"},
    {QColor(70, 44, 110), QColor(119, 78, 180), "https://orvane.example/hearing-care"},
    {QColor(34, 90, 50), QColor(152, 251, 152), "https://orvane.example/headphones"},
};

// "127.0.0.1:port", "localhost:port" or "[::1]:port": the loopback name the client used.
bool isLoopbackHostHeader(const std::string& host) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"((127\.0\.0\.1|localhost|\[::1\]):[0-9]{1,5})")));
    return pattern.match(QString::fromStdString(host)).hasMatch();
}

std::string bannerList(const Request& request) {
    const auto host = request.headers.find("host");
    if (host == request.headers.end() || !isLoopbackHostHeader(host->second)) return "[]";
    QJsonArray banners;
    int n = 1;
    for (const DemoBanner& banner : kDemoBanners) {
        QJsonObject entry;
        entry.insert("image", QString::fromStdString("http://" + host->second + "/banners/" +
                                                     std::to_string(n++) + ".png"));
        entry.insert("webpage", QString::fromLatin1(banner.webpage));
        banners.append(entry);
    }
    return QJsonDocument(banners).toJson(QJsonDocument::Compact).toStdString();
}

// A 600 x 80 strip in the banner's colours with a row of level bars; no text (no font needed).
Response bannerPicture(const Request& request) {
    if (request.method != "GET") return {405, R"({"error":"GET only"})"};
    const std::string name = request.path.substr(std::string("banners/").size());
    int index = -1;
    for (int i = 0; i < 3; ++i) {
        if (name == std::to_string(i + 1) + ".png") index = i;
    }
    if (index < 0) return {404, R"({"error":"no such banner"})"};
    const DemoBanner& banner = kDemoBanners[index];
    QImage image(600, 80, QImage::Format_RGB32);
    image.fill(banner.background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(banner.accent);
    for (int i = 0; i < 18; ++i) {
        const double height = 12 + ((i * 7 + index * 11) % 50);
        painter.drawRoundedRect(QRectF(24 + 31.0 * i, 70 - height, 18, height), 4, 4);
    }
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {500, R"({"error":"picture not drawn"})"};
    return {200, png.toStdString(), "image/png"};
}

// Whether a text field of the body is within the length the application lets a user type.
bool withinLength(const QJsonObject& object, const char* key, int limit) {
    return MRFieldLength(object.value(QLatin1String(key)).toString()) <= limit;
}

// An address as the application sends it: valid, and without blanks around it.
bool isStorableEmail(const std::string& email) {
    const QString address = QString::fromStdString(email);
    return address == address.trimmed() && isValidEmail(address);
}

// The two pages of the maker's site the application opens from this service's address: the home
// page (the logo) and the password reset page ("Forgot your password?"). This service sends no
// e-mail, so the reset page tells how to change the password instead.
Response webPage(const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") return {405, "GET only", "text/plain"};
    const bool reset = request.path == "changepassword";
    const std::string title = reset ? "Reset your password" : "Orvane local service";
    const std::string body =
        reset ? "<p>This local service sends no e-mail, so it cannot send a link to reset a "
                "password.</p>\n"
                "<p>To change the password of an account, sign in to Orvane with it, click the "
                "middle one of the three icons at the top right of the main window (its tip "
                "says Change password), and enter the current password and the new one "
                "twice.</p>\n"
                "<p>A forgotten password of a local account cannot be recovered: register again "
                "with another e-mail address, or restart the service with a new database.</p>\n"
              : "<p>This is the local stand-in of the Orvane service, answering the application's "
                "web API for a local run. It serves no web site.</p>\n"
                "<p>The maker's pages open here when the application is pointed at this "
                "service; the password reset page is at <a href=\"/changepassword\">"
                "/changepassword</a>.</p>\n";
    return {200,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
                "</title></head>\n<body>\n<h1>" + title + "</h1>\n" + body + "</body>\n</html>\n",
            "text/html; charset=utf-8"};
}

}  // namespace

std::string serviceDateNow() {
    // The application reads these dates as its local wall-clock time (the Z is a literal letter,
    // not a zone), and this stand-in runs beside it, so they are written the same way.
    return QDateTime::currentDateTime()
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))
        .toStdString();
}

ServiceApi::ServiceApi(ServiceStore& store, Options options)
    : store_(store), options_(std::move(options)) {}

Response ServiceApi::handle(const Request& request) {
    // The store reports database failures (a locked or damaged file) by throwing; they end this
    // request, not the service.
    try {
        return handleUnchecked(request);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-service: /%s failed: %s\n", request.path.c_str(), e.what());
        return {500, R"({"error":"internal error"})"};
    }
}

Response ServiceApi::handleUnchecked(const Request& request) {
    static const char* const kPaths[] = {
        "ovapp/validatesignup",        "ovapp/signup",  "ovapp/signin",    "ovapp/changepassword",
        "ovapp/ovsessioncheck_v5.php", "ovapp/savedbr", "ovapp/getbanner", "ovapp/getdbrindexes",
        "ovweb/sendsupportmessage"};
    if (request.path.rfind("banners/", 0) == 0) return bannerPicture(request);
    if (request.path.empty() || request.path == "changepassword") return webPage(request);
    int endpoint = -1;
    for (int i = 0; i < 9; ++i) {
        if (request.path == kPaths[i]) endpoint = i;
    }
    if (endpoint < 0) return {404, R"({"error":"no such endpoint"})"};
    if (request.method != "POST") return {405, R"({"error":"POST only"})"};

    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {400, R"({"error":"the body must be a JSON object"})"};
    }
    const QJsonObject body = document.object();

    // The bearer token names the account for the endpoints that need one.
    std::optional<std::string> tokenEmail;
    std::string bearer;
    if (auto it = request.headers.find("authorization"); it != request.headers.end()) {
        const std::string prefix = "Bearer ";
        if (it->second.compare(0, prefix.size(), prefix) == 0) {
            bearer = it->second.substr(prefix.size());
            tokenEmail = store_.emailForToken(bearer);
        }
    }

    const std::string email = text(body, "email");
    const bool outdated =
        !options_.minimumVersion.empty() &&
        QVersionNumber::fromString(QString::fromStdString(text(body, "ovversion"))) <
            QVersionNumber::fromString(QString::fromStdString(options_.minimumVersion));

    auto accountReply = [&](const Account& account) {
        QJsonObject reply;
        reply.insert("token", QString::fromStdString(store_.issueToken(account.email)));
        reply.insert("email", QString::fromStdString(account.email));
        reply.insert("firstName", QString::fromStdString(account.firstName));
        reply.insert("lastName", QString::fromStdString(account.lastName));
        reply.insert("locationCode", QString::fromStdString(account.locationCode));
        if (!options_.usageURLLink.empty()) {
            reply.insert("usageURLLink", QString::fromStdString(options_.usageURLLink));
        }
        reply.insert("isOutDatedVersion", outdated);
        reply.insert("dbrValues", historyObject(store_.levels(account.email)));
        return json(200, reply);
    };

    // The credential of a request: the sign-in type it implies and the clear secret. For a
    // social sign-in the secret is the account e-mail with the pepper, sent encrypted.
    struct Credential {
        std::string type;
        std::optional<std::string> secret;
    };
    auto credential = [&](bool passwordEncrypted) -> Credential {
        auto open = [&](const std::string& sealed) -> std::optional<std::string> {
            if (!options_.decrypt) return std::nullopt;
            return options_.decrypt(sealed);
        };
        if (hasText(body, "fbtoken")) return {"FACEBOOK", open(text(body, "fbtoken"))};
        if (hasText(body, "googletoken")) return {"GOOGLE", open(text(body, "googletoken"))};
        if (!hasText(body, "password")) return {"MIRETH", std::nullopt};
        if (!passwordEncrypted) return {"MIRETH", text(body, "password")};
        return {"MIRETH", open(text(body, "password"))};
    };
    auto matches = [&](const std::optional<Account>& account, const Credential& c) {
        if (!c.secret) return false;
        if (c.type == "MIRETH") {
            // The key is derived whatever the account: an unknown e-mail or a social account
            // costs the same work as a wrong password, so timing tells no one which exist.
            const bool passwordMatches = store_.checkPassword(email, *c.secret);
            return passwordMatches && account && account->signInType == "MIRETH";
        }
        return account && account->signInType == c.type &&
               *c.secret == account->email + "-" + options_.pepper;
    };

    switch (endpoint) {
        case 0: {  // validatesignup
            if (email.empty()) return {400, R"({"error":"email missing"})"};
            const auto account = store_.account(email);
            if (!account) return empty(401);
            if (!matches(account, credential(true))) return empty(406);
            return accountReply(*account);
        }
        case 1: {  // signup
            if (email.empty()) return {400, R"({"error":"email missing"})"};
            for (const char* key : {"email", "firstName", "lastName"}) {
                if (hasControlCharacter(body, key)) {
                    return {400, R"({"error":"control characters in the e-mail or a name"})"};
                }
            }
            if (!isStorableEmail(email)) return {400, R"({"error":"the e-mail is not valid"})"};
            if (!withinLength(body, "firstName", kMRMaxNameLength) ||
                !withinLength(body, "lastName", kMRMaxNameLength)) {
                return {400, R"({"error":"a name is longer than 100 characters"})"};
            }
            if (store_.account(email)) return empty(406);
            const Credential c = credential(true);
            if (!c.secret || c.secret->empty())
                return {400, R"({"error":"credential unreadable"})"};
            if (c.type == "MIRETH" &&
                MRFieldLength(QString::fromStdString(*c.secret)) > kMRMaxPasswordLength) {
                return {400, R"({"error":"the password is longer than 128 characters"})"};
            }
            if (c.type != "MIRETH" && *c.secret != email + "-" + options_.pepper) {
                return {400, R"({"error":"credential does not match the e-mail"})"};
            }
            Account account{email, text(body, "firstName"), text(body, "lastName"), c.type, "BR"};
            if (!store_.createAccount(account, c.type == "MIRETH" ? *c.secret : std::string())) {
                return empty(406);
            }
            return accountReply(account);
        }
        case 2: {  // signin
            const auto account = store_.account(email);
            if (!matches(account, credential(false))) return empty(401);
            return accountReply(*account);
        }
        case 3: {  // changepassword
            if (!tokenEmail) return empty(401);
            if (!store_.checkPassword(*tokenEmail, text(body, "oldpassword"))) return empty(206);
            const std::string replacement = text(body, "newpassword");
            if (replacement.empty()) return {400, R"({"error":"newpassword missing"})"};
            // The application goes on with the token it asked with; the account's other
            // sessions end.
            return empty(store_.setPassword(*tokenEmail, replacement, bearer) ? 200 : 500);
        }
        case 4:  // ovsessioncheck_v5.php
            return empty(tokenEmail ? 200 : 401);
        case 5: {  // savedbr
            if (!tokenEmail) return empty(401);
            Levels levels{};
            for (int i = 0; i < 18; ++i) {
                const QString key = i < 9 ? QStringLiteral("left%1").arg(i + 1)
                                          : QStringLiteral("right%1").arg(i - 8);
                const QJsonValue value = body.value(key);
                if (!value.isDouble() || value.toDouble() != static_cast<double>(value.toInt()) ||
                    value.toInt() < 0 || value.toInt() > 200) {
                    return {400, R"({"error":"eighteen integer levels expected"})"};
                }
                levels[static_cast<size_t>(i)] = value.toInt();
            }
            return empty(store_.appendLevels(*tokenEmail, serviceDateNow(), levels) ? 200 : 500);
        }
        case 6:  // getbanner
            return {200, bannerList(request)};
        case 7: {  // getdbrindexes
            if (!tokenEmail) return empty(401);
            QJsonObject reply;
            reply.insert("dbrValues", historyObject(store_.levels(*tokenEmail)));
            return json(200, reply);
        }
        case 8:  // sendsupportmessage
            if (!hasText(body, "message")) return {400, R"({"error":"message missing"})"};
            if (!isStorableEmail(email)) return {400, R"({"error":"the e-mail is not valid"})"};
            if (!withinLength(body, "name", kMRMaxFullNameLength) ||
                !withinLength(body, "message", kMRMaxSupportMessageLength)) {
                return {400, R"({"error":"the name or the message is too long"})"};
            }
            return empty(store_.addSupportMessage(text(body, "name"), email, text(body, "message"),
                                                  text(body, "type"))
                             ? 200
                             : 500);
    }
    return empty(500);
}

}  // namespace service
