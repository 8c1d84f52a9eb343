#pragma once
// The only way the application talks to the service's web API: every request is a JSON POST to
// the base URL + "/" + the endpoint's path, with "Content-Type: application/json" and, while a
// token is stored, "Authorization: Bearer <token>" (read from the keychain at send time).
//
// Two kinds of request:
// - JSON: success gets the parsed reply of a 200; failure gets the status of any other reply, 2
//   for a 200 that is not JSON, 2 when no reply arrives at all (after the transfer time-out), or
//   1 at once when the endpoint has no record.
// - status-only: the completion gets the status whatever the body, 2 without a reply, 1 at once
//   without an endpoint record.
// Closures run on the main thread, later (never inside request(), except for code 1).
//
// Thread: main thread. The shared client lives until the process ends.

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

#include "api/MRAPIEndpoint.h"
#include "api/MRLockSmithKeychain.h"
#include "platform/app/HttpClient.h"
#include "platform/app/Json.h"

class MRAPIClient {
public:
    using Success = std::function<void(const platform::Json&)>;
    using Failure = std::function<void(int)>;
    using Completion = std::function<void(int)>;

    MRAPIClient(QString baseUrl, std::shared_ptr<platform::HttpClient> http,
                MRLockSmithKeychain tokenService);

    // Made on first use: the base URL setting, the Qt HTTP client, the application's keychain.
    static MRAPIClient& sharedInstance();

    platform::HttpClient::Headers httpHeaders() const;

    void request(MRAPIEndpoint endpoint, const QVariantMap& parameters, Success success,
                 Failure failure);
    void request(MRAPIEndpoint endpoint, const QVariantMap& parameters, Completion completion);

    MRLockSmithKeychain tokenService;
    const QString baseUrl;

private:
    // Sends the request, or answers false when the endpoint has no record.
    bool send(MRAPIEndpoint endpoint, const QVariantMap& parameters,
              platform::HttpClient::Completion completion);

    std::shared_ptr<platform::HttpClient> http_;
};
