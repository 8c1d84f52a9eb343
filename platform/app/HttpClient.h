#pragma once
// POSTs a JSON body, or GETs a resource, and hands back the HTTP response, on the thread that
// made the client (the main thread in the application). Refuses plain http except to a loopback
// host, follows a POST's redirect only to the same origin (scheme, host and port), and gives up a
// transfer that makes no progress for the transfer timeout. Each request goes out at most once: a
// connection that closes before any answer fails the request rather than sending it again.
//
// Thread: the thread that created the client, which must run an event loop; each completion runs
// there exactly once, never from inside postJson or get.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

struct HttpResponse {
    bool received = false;  // an HTTP status line arrived
    int status = 0;         // when received
    QByteArray body;        // when received
    QString error;          // why nothing was received (transport failure, time-out, refusal)
};

struct HttpClientOptions {
    // ORVANE_HTTP_TIMEOUT_SECONDS, 60 by default.
    std::chrono::milliseconds transferTimeout = defaultTransferTimeout();
    // Certificate authorities trusted besides the system's (a test's own CA).
    QList<QSslCertificate> extraCaCertificates;

    static std::chrono::milliseconds defaultTransferTimeout();
};

class HttpClient {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Completion = std::function<void(const HttpResponse&)>;

    virtual ~HttpClient() = default;
    virtual void postJson(const QUrl& url, const Headers& headers, const QByteArray& body,
                          Completion completion) = 0;
    // GETs a resource with no headers of the caller's (no credentials): for pictures other
    // hosts serve. Redirects may cross origins but never leave what the origin rule allows. A
    // body longer than maxBytes (announced or as it arrives) ends the transfer: the response
    // then holds no body and says so in error.
    virtual void get(const QUrl& url, qint64 maxBytes, Completion completion) = 0;
};

// The client over Qt Network.
std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options = {});

// https, or http to localhost or a loopback address.
bool isAllowedServiceUrl(const QUrl& url);
bool isSameOrigin(const QUrl& a, const QUrl& b);

}  // namespace platform
