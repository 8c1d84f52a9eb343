#pragma once
// HTTP/1.1 transfers over TLS or plain loopback, run on one worker thread of the process.
//
// The transport sends one request at a time per transfer and reports to an observer: the final
// response's status and headers, its body in chunks, and completion (with a URL-loading error on
// transport failure; HTTP error statuses are not failures here). Redirects are followed by the
// transport itself under its rules: https only (plain http only between loopback addresses), at
// most `maxRedirects` hops, and the request's credential headers are dropped once a hop leaves
// the origin host. Every URL must be https, except a loopback host (OriginPolicy holds the rule).
// Besides the request's own headers only what HTTP/1.1 needs goes out ("Host", the body's
// "Content-Length"): no "Accept" unless the request sets one, no "Expect".
//
// TLS is always verified, with the host name checked: against `pinnedRoots` only when given,
// else against the system's roots (the bundle named by SSL_CERT_FILE when set, as OpenSSL
// does). There is no way to switch verification off.
//
// The time-out is an idle time-out, like the URL-loading system's: no progress (connecting,
// sending or receiving) for `timeoutSeconds` fails the transfer with kTimedOut.
//
// Thread: start() and cancel() from any thread. Observer calls run on the worker thread, one at a
// time per transfer, in order: onResponse, onData..., onComplete (exactly one onComplete unless
// cancelled). After cancel() returns, the observer is not called again for that transfer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/URLError.h"

namespace platform {

class TrustStore;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct TransferRequest {
    std::string url;
    std::string method = "GET";
    std::vector<HttpHeader> headers;  // sent in this order
    std::string body;                 // sent when not empty and bodyFilePath is empty
    std::string bodyFilePath;         // a file sent as the body (upload)
    double timeoutSeconds = 60.0;
    std::shared_ptr<const TrustStore> pinnedRoots;  // null: the system's roots
    int maxRedirects = 5;
    std::vector<std::string> credentialHeaders;  // names dropped when a redirect changes host
};

struct TransferResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // as received, in order
    std::string url;                  // the URL that answered (after redirects)
};

class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    virtual void onResponse(const TransferResponse& response) = 0;
    virtual void onData(const char* bytes, size_t length) = 0;
    virtual void onComplete(const std::optional<URLError>& error) = 0;
};

class HttpTransport {
public:
    using TransferId = std::uint64_t;

    // The process's transport, created on first use and never destroyed.
    static HttpTransport& shared();

    virtual ~HttpTransport() = default;
    virtual TransferId start(TransferRequest request,
                             std::shared_ptr<TransferObserver> observer) = 0;
    // Stops a transfer silently. Unknown or finished transfers are ignored.
    virtual void cancel(TransferId id) = 0;

    // True for 127.0.0.0/8, ::1 and "localhost" (as OriginPolicy::isLoopbackHost).
    static bool isLoopbackHost(const std::string& host);
};

}  // namespace platform
