#include <QIODevice>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QtGlobal>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/HttpClient.h"
#include "platform/app/SecretWipe.h"
#include "platform/os/OpenSslLibrary.h"
#include "platform/os/OriginPolicy.h"

namespace platform {
namespace {

// The origin Qt will connect to: its own parse of the URL, so the rule and the connection read
// the same host.
std::optional<WebOrigin> originOf(const QUrl& url) {
    if (!url.isValid()) return std::nullopt;
    return OriginPolicy::originOf(url.scheme().toStdString(), url.host().toStdString(),
                                  url.port(-1));
}

// The web-API client keeps to its service's origin.
bool mayFollowRedirect(const QUrl& from, const QUrl& to) {
    return OriginPolicy::checkRedirect(originOf(from), originOf(to),
                                       OriginPolicy::Redirects::SameOriginOnly) ==
           OriginPolicy::Verdict::Allowed;
}

// Network-layer failures: nothing from the server can be trusted as its answer.
bool isTransportError(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
}

// The body of one POST, which can be read from its start only once. When a connection closes
// before any answer arrives, Qt Network rewinds the body and sends the request again on a new
// connection, for a POST as for a GET; but the service may have acted on the first copy (a
// sign-up, a support message, a level save would be recorded twice). Refusing to rewind once the
// body has been handed out makes Qt report the request failed instead of sending it again. An
// answer from the service (a redirect the client follows) allows one more reading.
class SendOnceBody final : public QIODevice {
public:
    explicit SendOnceBody(QByteArray data) : data_(std::move(data)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // A sign-in's body carries the password: wiped as the request goes, once the caller's
    // copies have gone (what Qt copied out of it to send it is Qt's).
    ~SendOnceBody() override { wipeSecret(data_); }

    // Qt asks to rewind for a followed redirect only after the answer's headers reached this
    // thread.
    void allowOneMoreReading() { handedOut_ = 0; }

    bool isSequential() const override { return false; }
    qint64 size() const override { return data_.size(); }
    bool seek(qint64 position) override {
        if (position < handedOut_) return false;
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char* out, qint64 maxSize) override {
        const qint64 count = qMin(maxSize, data_.size() - pos());
        if (count <= 0) return 0;
        std::memcpy(out, data_.constData() + pos(), static_cast<size_t>(count));
        handedOut_ = qMax(handedOut_, pos() + count);
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 handedOut_ = 0;  // bytes of the body that have left through readData
};

class QtHttpClient final : public HttpClient {
public:
    explicit QtHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

    void postJson(const QUrl& url, const Headers& headers, const QByteArray& body,
                  Completion completion) override {
        if (refusedInsecure(url, QUrl::RemoveUserInfo, "send to", completion)) return;
        QNetworkRequest request = requestFor(url);
        for (const auto& [name, value] : headers) request.setRawHeader(name, value);

        auto* onceBody = new SendOnceBody(body);
        QNetworkReply* reply = manager().post(request, onceBody);
        onceBody->setParent(reply);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, onceBody,
                         [onceBody] { onceBody->allowOneMoreReading(); });
        auto refusedRedirect = std::make_shared<int>(0);
        QObject::connect(reply, &QNetworkReply::redirected, reply,
                         [reply, url, refusedRedirect](const QUrl& target) {
                             if (mayFollowRedirect(url, target)) {
                                 Q_EMIT reply->redirectAllowed();
                                 return;
                             }
                             appLog("Refusing a redirect from {} to another origin ({})",
                                    qPrintable(url.host()), qPrintable(target.host()));
                             *refusedRedirect =
                                 reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                             reply->abort();
                         });
        QObject::connect(reply, &QNetworkReply::finished, reply,
                         [reply, completion, refusedRedirect] {
                             reply->deleteLater();
                             HttpResponse response = responseOf(reply, *refusedRedirect);
                             completion(response);
                             // A sign-in's reply carries the token: wiped, unless the caller
                             // kept the body.
                             wipeSecret(response.body);
                         });
    }

    void get(const QUrl& url, qint64 maxBytes, Completion completion) override {
        if (refusedInsecure(url, QUrl::RemoveUserInfo | QUrl::RemoveQuery, "fetch", completion)) {
            return;
        }
        QNetworkReply* reply = manager().get(requestFor(url));
        auto tooLarge = std::make_shared<bool>(false);
        auto refusedRedirect = std::make_shared<int>(0);
        QObject::connect(
            reply, &QNetworkReply::redirected, reply,
            [reply, url, refusedRedirect](const QUrl& target) {
                if (OriginPolicy::checkRedirect(originOf(url), originOf(target),
                                                OriginPolicy::Redirects::AcrossOrigins) ==
                    OriginPolicy::Verdict::Allowed) {
                    Q_EMIT reply->redirectAllowed();
                    return;
                }
                appLog("Refusing a redirect from {} to {}", qPrintable(url.host()),
                       qPrintable(target.host()));
                *refusedRedirect =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                reply->abort();
            });
        // Both the announced length and what has arrived count: a server may announce nothing.
        auto checkSize = [reply, maxBytes, tooLarge](qint64 received, qint64 total) {
            if (*tooLarge || (received <= maxBytes && total <= maxBytes)) return;
            *tooLarge = true;
            reply->abort();
        };
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, checkSize);
        QObject::connect(
            reply, &QNetworkReply::finished, reply,
            [reply, completion, refusedRedirect, tooLarge, maxBytes] {
                reply->deleteLater();
                if (*tooLarge) {
                    HttpResponse response;
                    response.error = QStringLiteral("body larger than %1 bytes").arg(maxBytes);
                    completion(response);
                    return;
                }
                HttpResponse response = responseOf(reply, *refusedRedirect);
                if (response.body.size() > maxBytes) {
                    response = HttpResponse();
                    response.error = QStringLiteral("body larger than %1 bytes").arg(maxBytes);
                }
                completion(response);
            });
    }

private:
    // https only, except for loopback hosts; a refused URL completes on the next turn, as a
    // reply would.
    bool refusedInsecure(const QUrl& url, QUrl::FormattingOptions shown, const char* what,
                         const Completion& completion) {
        if (isAllowedServiceUrl(url)) return false;
        appLog("Refusing to {} {}: https is required except for loopback hosts", what,
               qPrintable(url.toDisplayString(shown)));
        HttpResponse refused;
        refused.error = QStringLiteral("insecure or invalid URL refused");
        QMetaObject::invokeMethod(
            &manager(), [completion, refused] { completion(refused); }, Qt::QueuedConnection);
        return true;
    }

    // Redirects wait for the caller's verdict; the transfer time-out and extra authorities apply.
    QNetworkRequest requestFor(const QUrl& url) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setTransferTimeout(static_cast<int>(options_.transferTimeout.count()));
        if (!options_.extraCaCertificates.isEmpty())
            request.setSslConfiguration(sslConfiguration());
        return request;
    }

    static HttpResponse responseOf(QNetworkReply* reply, int refusedRedirectStatus) {
        HttpResponse response;
        if (refusedRedirectStatus != 0) {
            // The redirect itself is the server's answer.
            response.received = true;
            response.status = refusedRedirectStatus;
            return response;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid() || isTransportError(reply->error())) {
            response.error = reply->errorString();
            return response;
        }
        response.received = true;
        response.status = status.toInt();
        response.body = reply->readAll();
        return response;
    }

    // Made for the first request, not with the client: the network manager and the TLS
    // configuration (Qt loads its TLS backend for it) took 20 to 35 ms of the start-up, before
    // the window showed, for clients that send nothing until later.
    // Qt's TLS backend, loaded for either, opens and initialises OpenSSL: it is opened through
    // platform's table first, so that it stays at exit for the transfers still running then
    // (OpenSslLibrary.h).
    QNetworkAccessManager& manager() {
        if (!manager_) {
            platform::openSsl();
            manager_ = std::make_unique<QNetworkAccessManager>();
        }
        return *manager_;
    }
    const QSslConfiguration& sslConfiguration() {
        if (!sslConfiguration_) {
            platform::openSsl();
            sslConfiguration_ = QSslConfiguration::defaultConfiguration();
            sslConfiguration_->addCaCertificates(options_.extraCaCertificates);
        }
        return *sslConfiguration_;
    }

    HttpClientOptions options_;
    std::optional<QSslConfiguration> sslConfiguration_;
    std::unique_ptr<QNetworkAccessManager> manager_;
};

}  // namespace

std::chrono::milliseconds HttpClientOptions::defaultTransferTimeout() {
    return std::chrono::seconds(environmentIntSetting("ORVANE_HTTP_TIMEOUT_SECONDS", 60));
}

bool isAllowedServiceUrl(const QUrl& url) {
    return OriginPolicy::check(originOf(url)) == OriginPolicy::Verdict::Allowed;
}

bool isSameOrigin(const QUrl& a, const QUrl& b) {
    auto left = originOf(a);
    auto right = originOf(b);
    return left && right && OriginPolicy::isSameOrigin(*left, *right);
}

std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options) {
    return std::make_shared<QtHttpClient>(std::move(options));
}

}  // namespace platform
