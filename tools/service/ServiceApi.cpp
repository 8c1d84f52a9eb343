#include "ServiceApi.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVersionNumber>
#include <cstdio>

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

}  // namespace

std::string serviceDateNow() {
    return QDateTime::currentDateTimeUtc()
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
    if (auto it = request.headers.find("authorization"); it != request.headers.end()) {
        const std::string prefix = "Bearer ";
        if (it->second.compare(0, prefix.size(), prefix) == 0) {
            tokenEmail = store_.emailForToken(it->second.substr(prefix.size()));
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
            if (store_.account(email)) return empty(406);
            const Credential c = credential(true);
            if (!c.secret || c.secret->empty())
                return {400, R"({"error":"credential unreadable"})"};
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
            return empty(store_.setPassword(*tokenEmail, replacement) ? 200 : 500);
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
            return {200, "[]"};
        case 7: {  // getdbrindexes
            if (!tokenEmail) return empty(401);
            QJsonObject reply;
            reply.insert("dbrValues", historyObject(store_.levels(*tokenEmail)));
            return json(200, reply);
        }
        case 8:  // sendsupportmessage
            if (!hasText(body, "message")) return {400, R"({"error":"message missing"})"};
            return empty(store_.addSupportMessage(text(body, "name"), email, text(body, "message"),
                                                  text(body, "type"))
                             ? 200
                             : 500);
    }
    return empty(500);
}

}  // namespace service
