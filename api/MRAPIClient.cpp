/*
 * Sends every API request as a JSON POST and turns the reply into either a parsed JSON value or an
 * integer code for the caller. send() looks up the endpoint's path, serialises the parameters with
 * the secret JSON writer, takes headers from httpHeaders() (which reads the token from the
 * keychain at send time) and hands everything to the shared HTTP client. Both request() overloads
 * wrap their closures in one completion that send() passes on. Once postJson returns, the local
 * body and header values are wiped.
 */
#include "api/MRAPIClient.h"

#include <QUrl>
#include <QtGlobal>

#include "api/MRAPIEndpointData.h"
#include "api/MRAPIError.h"
#include "api/MRSecretJsonText.h"
#include "core/MRServiceConstants.h"
#include "platform/app/AppLog.h"
#include "platform/app/SecretWipe.h"

MRAPIClient::MRAPIClient(QString baseUrlText, std::shared_ptr<platform::HttpClient> http,
                         MRLockSmithKeychain keychain)
    : tokenService(std::move(keychain)), baseUrl(std::move(baseUrlText)), http_(std::move(http)) {
    // A refused URL is only logged: the client is still built with it.
    if (!platform::isAllowedServiceUrl(QUrl(baseUrl)))
        platform::appLog(
            "The service base URL {} is refused: it must be https (http only on loopback)",
            qPrintable(baseUrl));
}

MRAPIClient& MRAPIClient::sharedInstance() {
    // Allocated once and never deleted, so the shared client outlives statics torn down at exit.
    static MRAPIClient* shared =
        new MRAPIClient(MRServiceBaseUrl(), platform::makeHttpClient(), MRLockSmithKeychain());
    return *shared;
}

platform::HttpClient::Headers MRAPIClient::httpHeaders() const {
    // Content-Type is always present; Authorization is appended only when the keychain answers a
    // token, so with none stored the list has one entry.
    platform::HttpClient::Headers headers{{"Content-Type", "application/json"}};
    if (auto token = tokenService.loadValue(MRLockSmithKeychain::kOVTokenAccount,
                                            MRLockSmithKeychain::kOVTokenKey)) {
        // The token's copies made on the way are wiped; the header's value, made at its final
        // size, is the request's (see send()).
        static constexpr char kBearer[] = "Bearer ";
        QByteArray text = token->toUtf8();
        platform::wipeSecret(*token);
        QByteArray value;
        // Reserving 7 plus the token's size up front lets both appends fit without reallocating,
        // so no freed buffer keeps part of the token; a 32-byte token gives 39 bytes.
        value.reserve(static_cast<qsizetype>(sizeof kBearer - 1) + text.size());
        value.append(kBearer).append(text);
        platform::wipeSecret(text);
        headers.append({"Authorization", std::move(value)});
    }
    return headers;
}

bool MRAPIClient::send(MRAPIEndpoint endpoint, const QVariantMap& parameters,
                       platform::HttpClient::Completion completion) {
    const auto record = MRAPIEndpointData::init(endpoint);
    // A missing record and a record without a path both answer false, which callers report as code
    // 1.
    if (!record || !record->path) return false;
    const QUrl url(baseUrl + QLatin1Char('/') + *record->path);
    // The body may carry the password and the headers the token. The client shares them with
    // what it sends, and wipes the body once the request has gone; what it did not take is
    // wiped here (a buffer it still shares is left to it).
    MRSecretJsonText writer;
    writer.value(parameters);
    QByteArray body = writer.take();
    platform::HttpClient::Headers headers = httpHeaders();
    http_->postJson(url, headers, body, std::move(completion));
    platform::wipeSecret(body);
    for (auto& header : headers) platform::wipeSecret(header.second);
    return true;
}

void MRAPIClient::request(MRAPIEndpoint endpoint, const QVariantMap& parameters, Success success,
                          Failure failure) {
    const bool sent =
        send(endpoint, parameters, [success, failure](const platform::HttpResponse& response) {
            // No reply maps to code 2, the same code as an unreadable body.
            if (!response.received) {
                // Without this the caller would wait for ever.
                platform::appLog("No reply from the service: {}", qPrintable(response.error));
                if (failure) failure(kMRUnableToParseResponseCode);
                return;
            }
            // Any status but 200, other 2xx included, goes to failure as it arrived.
            if (response.status != 200) {
                if (failure) failure(response.status);
                return;
            }
            const auto reply = platform::Json::parse(response.body);
            if (!reply) {
                if (failure) failure(kMRUnableToParseResponseCode);
                return;
            }
            if (success) success(*reply);
        });
    // This runs inside request() itself, because nothing was posted.
    if (!sent && failure) failure(kMRInvalidEndpointDataCode);
}

void MRAPIClient::request(MRAPIEndpoint endpoint, const QVariantMap& parameters,
                          Completion completion) {
    const bool sent =
        send(endpoint, parameters, [completion](const platform::HttpResponse& response) {
            if (!response.received)
                platform::appLog("No reply from the service: {}", qPrintable(response.error));
            if (completion)
                completion(response.received ? response.status : kMRUnableToParseResponseCode);
        });
    if (!sent && completion) completion(kMRInvalidEndpointDataCode);
}
