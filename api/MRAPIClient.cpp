#include "api/MRAPIClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QtGlobal>

#include "api/MRAPIEndpointData.h"
#include "api/MRAPIError.h"
#include "core/MRServiceConstants.h"
#include "platform/app/AppLog.h"

MRAPIClient::MRAPIClient(QString baseUrlText, std::shared_ptr<platform::HttpClient> http,
                         MRLockSmithKeychain keychain)
    : tokenService(std::move(keychain)), baseUrl(std::move(baseUrlText)), http_(std::move(http)) {
    if (!platform::isAllowedServiceUrl(QUrl(baseUrl)))
        platform::appLog(
            "The service base URL {} is refused: it must be https (http only on loopback)",
            qPrintable(baseUrl));
}

MRAPIClient& MRAPIClient::sharedInstance() {
    static MRAPIClient* shared =
        new MRAPIClient(MRServiceBaseUrl(), platform::makeHttpClient(), MRLockSmithKeychain());
    return *shared;
}

platform::HttpClient::Headers MRAPIClient::httpHeaders() const {
    platform::HttpClient::Headers headers{{"Content-Type", "application/json"}};
    if (const auto token = tokenService.loadValue(MRLockSmithKeychain::kOVTokenAccount,
                                                  MRLockSmithKeychain::kOVTokenKey)) {
        headers.append({"Authorization", "Bearer " + token->toUtf8()});
    }
    return headers;
}

bool MRAPIClient::send(MRAPIEndpoint endpoint, const QVariantMap& parameters,
                       platform::HttpClient::Completion completion) {
    const auto record = MRAPIEndpointData::init(endpoint);
    if (!record || !record->path) return false;
    const QUrl url(baseUrl + QLatin1Char('/') + *record->path);
    const QByteArray body =
        QJsonDocument(QJsonObject::fromVariantMap(parameters)).toJson(QJsonDocument::Compact);
    http_->postJson(url, httpHeaders(), body, std::move(completion));
    return true;
}

void MRAPIClient::request(MRAPIEndpoint endpoint, const QVariantMap& parameters, Success success,
                          Failure failure) {
    const bool sent =
        send(endpoint, parameters, [success, failure](const platform::HttpResponse& response) {
            if (!response.received) {
                // Without this the caller would wait for ever.
                platform::appLog("No reply from the service: {}", qPrintable(response.error));
                if (failure) failure(kMRUnableToParseResponseCode);
                return;
            }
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
