/*
 * Implements HttpTransport on libcurl's multi interface. start and cancel only queue work under
 * mutex_ and wake the single detached worker thread, which adds easy handles, drives them with
 * multi_perform, collects finished ones, expires idle ones and polls for up to 50 ms. Each
 * Transfer carries its request, observer and per-response state, and libcurl's callbacks reach it
 * through a raw pointer set when configure builds the handle. Redirects are handled here, not by
 * libcurl: the redirect response is swallowed, checked against OriginPolicy, and the rewritten
 * request is configured again on a fresh handle. When libcurl cannot be loaded, shared hands out a
 * transport that fails every transfer.
 */
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/os/CurlLibrary.h"
#include "platform/os/HttpTransport.h"
#include "platform/os/OpenSslLibrary.h"
#include "platform/os/OriginPolicy.h"
#include "platform/os/Trim.h"
#include "platform/os/TrustStore.h"

namespace platform {

namespace {

// Transfers, and libcurl's own set-up when the first one loads it, may still run on a worker
// thread while the process exits: OpenSSL must not tear itself down at exit under them, so it
// is told so before anything of the process can initialise it. Where OpenSSL is not linked (the
// application) it is told when first loaded (see OpenSslLibrary.h), before libcurl opens it.
const bool kOpenSslKeptAtExit = [] {
    if (openSslLoaded()) openSsl();
    return true;
}();

// The curl transport exists only once the library has loaded (see HttpTransport::shared), and
// the origin rule checks for it itself.
const CurlLibrary& curlApi() {
    // Dereferenced without a check. Its callers run only inside CurlTransport or on its errors,
    // and CurlTransport exists only once curlLibrary() returned a library.
    return *curlLibrary();
}

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    // Each byte goes through unsigned char because std::tolower is undefined for negative char
    // values.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// https, or plain http to a loopback host.
std::optional<URLError> checkAllowedUrl(const std::string& url) {
    auto origin = OriginPolicy::originOf(url);
    // Only Allowed passes. BadURL and OtherOrigin both end up as kBadURL below.
    switch (OriginPolicy::check(origin)) {
        case OriginPolicy::Verdict::Allowed:
            return std::nullopt;
        case OriginPolicy::Verdict::UnsupportedScheme:
            return URLError{url_error::kUnsupportedURL, "unsupported URL scheme " + origin->scheme};
        case OriginPolicy::Verdict::SecureConnectionRequired:
            return URLError{url_error::kSecureConnectionRequired,
                            "a secure connection is required for " + origin->host};
        case OriginPolicy::Verdict::BadURL:
        case OriginPolicy::Verdict::OtherOrigin:
            break;
    }
    return URLError{url_error::kBadURL, "bad URL"};
}

// Codes not listed map to kUnknown. The text is libcurl's message for the code, plus the error
// buffer's detail when the transfer filled it.
URLError mapCurlError(CURLcode code, const char* detail) {
    int mapped = url_error::kUnknown;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            mapped = url_error::kTimedOut;
            break;
        case CURLE_URL_MALFORMAT:
            mapped = url_error::kBadURL;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            mapped = url_error::kUnsupportedURL;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            mapped = url_error::kCannotFindHost;
            break;
        case CURLE_COULDNT_CONNECT:
            mapped = url_error::kCannotConnectToHost;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            mapped = url_error::kNetworkConnectionLost;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            mapped = url_error::kHTTPTooManyRedirects;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_BAD_CONTENT_ENCODING:
            mapped = url_error::kBadServerResponse;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            mapped = url_error::kServerCertificateUntrusted;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_USE_SSL_FAILED:
            mapped = url_error::kSecureConnectionFailed;
            break;
        case CURLE_READ_ERROR:
            mapped = url_error::kFileDoesNotExist;
            break;
        case CURLE_WRITE_ERROR:
            mapped = url_error::kCannotWriteToFile;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            mapped = url_error::kCancelled;
            break;
        default:
            break;
    }
    std::string text = curlApi().easy_strerror(code);
    if (detail != nullptr && *detail != '\0') text += std::string(": ") + detail;
    return URLError{mapped, text};
}

bool isRedirectStatus(long status) {
    // Other statuses, such as 300 or 304, are never followed and reach the observer as ordinary
    // responses.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlTransport final : public HttpTransport {
public:
    CurlTransport() {
        // One multi handle serves every transfer. Only the worker uses it, apart from
        // multi_wakeup, which libcurl permits from other threads.
        multi_ = curlApi().multi_init();
        worker_ = std::thread([this] { run(); });
        worker_.detach();  // the transport lives as long as the process
    }

    TransferId start(TransferRequest request, std::shared_ptr<TransferObserver> observer) override {
        auto t = std::make_shared<Transfer>();
        t->request = std::move(request);
        t->observer = std::move(observer);
        {
            // The id is taken and the transfer registered under one lock, so a cancel issued right
            // after start returns finds it in all_.
            std::lock_guard<std::mutex> lock(mutex_);
            t->id = nextId_++;
            all_[t->id] = t;
            incoming_.push_back(t);
        }
        // Breaks the worker out of multi_poll, so the transfer starts without waiting out the 50
        // ms poll.
        curlApi().multi_wakeup(multi_);
        return t->id;
    }

    void cancel(TransferId id) override {
        std::shared_ptr<Transfer> t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = all_.find(id);
            if (it == all_.end()) return;
            t = it->second;
        }
        {
            // deliver holds this same mutex while calling the observer, so setting cancelled waits
            // for a callback in progress to return, and no callback starts after it. The mutex is
            // recursive so that an observer may cancel its own transfer from inside a callback.
            std::lock_guard<std::recursive_mutex> lock(t->callbackMutex);
            t->cancelled = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Releasing the curl handle is left to the worker, the only thread that touches
            // active_ and the multi handle.
            cancels_.push_back(id);
        }
        curlApi().multi_wakeup(multi_);
    }

private:
    struct Transfer {
        TransferId id = 0;
        TransferRequest request;
        std::shared_ptr<TransferObserver> observer;
        std::recursive_mutex callbackMutex;
        bool cancelled = false;  // guarded by callbackMutex
        // Makes finish idempotent: a cancel, a time-out, a failure or completion can each finish a
        // transfer, and only the first counts.
        bool finished = false;   // worker only
        // Owned by the transfer between configure and releaseHandle; each redirect replaces it
        // with a new handle.
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        FILE* uploadFile = nullptr;
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        // Set when configure builds a handle. The header and write callbacks refresh it, and so
        // does progressCallback when byte counts change. checkIdle measures the idle time-out from
        // it.
        Clock::time_point lastActivity;
        // Byte counts last seen by progressCallback, reset for each hop.
        curl_off_t lastUp = 0;
        curl_off_t lastDown = 0;
        // Hops followed so far, compared with request.maxRedirects.
        int redirects = 0;
        // the response being received
        std::vector<HttpHeader> headers;
        // Set once the current response's headers end in a redirect that will be followed: its
        // body is dropped, and collectDone follows it.
        bool redirecting = false;
        // Whether onResponse ran for this hop. finish turns a successful end without it into
        // kBadServerResponse.
        bool responseDelivered = false;
    };

    template <typename Fn>
    static void deliver(Transfer& t, Fn&& fn) {
        std::lock_guard<std::recursive_mutex> lock(t.callbackMutex);
        if (!t.cancelled) fn(*t.observer);
    }

    void run() {
        // A peer that closes early must fail the write, not end the process: libcurl leaves
        // SIGPIPE alone when told not to use signals, so this thread blocks it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            takeIncoming();
            int running = 0;
            // All libcurl callbacks, and so all onResponse and onData calls, run inside
            // multi_perform on this thread.
            curlApi().multi_perform(multi_, &running);
            collectDone();
            checkIdle();
            // Waits at most 50 ms, so checkIdle runs about that often even when no socket is
            // active; multi_wakeup cuts the wait short.
            curlApi().multi_poll(multi_, nullptr, 0, 50, nullptr);
        }
    }

    void takeIncoming() {
        std::deque<std::shared_ptr<Transfer>> incoming;
        std::deque<TransferId> cancels;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The queues are swapped out under the lock and handled after it is released, so no
            // observer callback runs while mutex_ is held.
            incoming.swap(incoming_);
            cancels.swap(cancels_);
        }
        // New transfers are activated before cancels are handled. A transfer started and cancelled
        // in the same round is therefore set up and then finished silently.
        for (auto& t : incoming) activate(t);
        // A cancel for a transfer that is no longer active only clears any leftover all_ entry.
        for (TransferId id : cancels) {
            auto it = active_.find(id);
            if (it != active_.end())
                finish(it->second, std::nullopt, /*silent=*/true);
            else
                forget(id);
        }
    }

    void activate(const std::shared_ptr<Transfer>& t) {
        // Entered in active_ before any check, so finish can erase it on every path.
        active_[t->id] = t;
        if (auto refused = checkAllowedUrl(t->request.url)) {
            finish(t, refused);
            return;
        }
        if (auto failed = configure(*t)) finish(t, failed);
    }

    void forget(TransferId id) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.erase(id);
    }

    void releaseHandle(Transfer& t) {
        // Removes the handle from the multi before cleaning it up, then frees the header list and
        // closes any upload file. Each pointer is nulled, so a second call does nothing.
        if (t.easy != nullptr) {
            curlApi().multi_remove_handle(multi_, t.easy);
            curlApi().easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        if (t.headerList != nullptr) {
            curlApi().slist_free_all(t.headerList);
            t.headerList = nullptr;
        }
        if (t.uploadFile != nullptr) {
            std::fclose(t.uploadFile);
            t.uploadFile = nullptr;
        }
    }

    void finish(std::shared_ptr<Transfer> t, const std::optional<URLError>& error,
                bool silent = false) {
        if (t->finished) return;
        t->finished = true;
        releaseHandle(*t);
        // Once out of active_ and all_, the transfer cannot be reached again: a later cancel of
        // its id returns early, and collectDone skips its messages.
        active_.erase(t->id);
        forget(t->id);
        if (!silent) {
            deliver(*t, [&](TransferObserver& o) {
                // A transfer that ended without error but never delivered onResponse is reported
                // as a bad server response. The observer therefore never sees success without a
                // response first.
                if (!error && !t->responseDelivered) {
                    o.onComplete(URLError{url_error::kBadServerResponse, "no response"});
                    return;
                }
                o.onComplete(error);
            });
        }
    }

    // Nothing when the transfer is under way, else why it cannot start.
    std::optional<URLError> configure(Transfer& t) {
        // Called for the first hop and again for each redirect, which is why all per-response
        // state is reset here.
        CURL* e = curlApi().easy_init();
        if (e == nullptr) return URLError{url_error::kUnknown, "cannot set up transfer"};
        t.easy = e;
        t.headers.clear();
        t.redirecting = false;
        t.responseDelivered = false;
        t.lastActivity = Clock::now();
        t.lastUp = t.lastDown = 0;
        const TransferRequest& r = t.request;

        curlApi().easy_setopt(e, CURLOPT_URL, r.url.c_str());
        // The raw pointer stays valid because the shared_ptr in active_ outlives the handle:
        // finish releases the handle before erasing the entry.
        curlApi().easy_setopt(e, CURLOPT_PRIVATE, &t);
        // libcurl raises no signals, which suits a multi-threaded process; SIGPIPE is blocked in
        // run instead.
        curlApi().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curlApi().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        // libcurl itself accepts only http and https, in addition to checkAllowedUrl.
        curlApi().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        if (auto origin = OriginPolicy::originOf(r.url);
            origin && OriginPolicy::isLoopbackHost(origin->host)) {
            curlApi().easy_setopt(e, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
        }
        curlApi().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours, see onDone
        // Peer verification and the host-name check (level 2) are always on; no request field
        // changes them.
        curlApi().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curlApi().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // A connection or TLS session verified under one trust policy must not serve another.
        curlApi().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curlApi().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curlApi().easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        if (const char* bundle = std::getenv("SSL_CERT_FILE");
            bundle && *bundle && !r.pinnedRoots) {
            // OpenSSL's own setting for the system's roots, honoured like OpenSSL does.
            curlApi().easy_setopt(e, CURLOPT_CAINFO, bundle);
        }
        if (r.pinnedRoots) {
            // With pinnedRoots, the callback hands the TLS context to the trust store before the
            // handshake; the SSL_CERT_FILE bundle above is not set in that case.
            curlApi().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::sslContextCallback);
            curlApi().easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
        }
        // 60 s becomes 60000 ms, and zero or negative values are raised to 1 ms. libcurl bounds
        // only the connect phase with this value; checkIdle enforces the idle time-out once the
        // transfer is under way.
        long timeoutMs = static_cast<long>(std::ceil(std::max(0.001, r.timeoutSeconds) * 1000.0));
        curlApi().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);

        curlApi().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransport::headerCallback);
        curlApi().easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curlApi().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::writeCallback);
        curlApi().easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // Progress calls are enabled only to track activity for the idle time-out.
        curlApi().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curlApi().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlTransport::progressCallback);
        curlApi().easy_setopt(e, CURLOPT_XFERINFODATA, &t);

        bool hasContentType = false;
        bool hasAccept = false;
        for (const auto& h : r.headers) {
            // Names are compared case-insensitively, as HTTP header names are.
            if (lower(h.name) == "content-type") hasContentType = true;
            if (lower(h.name) == "accept") hasAccept = true;
            // libcurl treats "Name:" with nothing after it as removing the header, so a header
            // with an empty value is sent in libcurl's "Name;" form.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            t.headerList = curlApi().slist_append(t.headerList, line.c_str());
        }
        // A request carries the headers its maker set and no others: libcurl's own "Accept: */*"
        // and "Expect: 100-continue" are blanked.
        if (!hasAccept) t.headerList = curlApi().slist_append(t.headerList, "Accept:");
        t.headerList = curlApi().slist_append(t.headerList, "Expect:");

        const bool hasFile = !r.bodyFilePath.empty();
        const bool hasBody = hasFile || !r.body.empty();
        if (r.method == "HEAD") {
            curlApi().easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (hasBody) {
            // CURLOPT_POST would add libcurl's default form Content-Type; blanking it leaves the
            // body without one unless the request set one.
            if (!hasContentType)
                t.headerList = curlApi().slist_append(t.headerList, "Content-Type:");
            curlApi().easy_setopt(e, CURLOPT_POST, 1L);
            if (hasFile) {
                t.uploadFile = std::fopen(r.bodyFilePath.c_str(), "rb");
                if (t.uploadFile == nullptr) {
                    return URLError{url_error::kFileDoesNotExist, "cannot read " + r.bodyFilePath};
                }
                // The file's size is measured once here and announced as the body's length, so
                // libcurl sends a Content-Length rather than a chunked body.
                std::fseek(t.uploadFile, 0, SEEK_END);
                long size = std::ftell(t.uploadFile);
                std::fseek(t.uploadFile, 0, SEEK_SET);
                curlApi().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                      static_cast<curl_off_t>(size));
                curlApi().easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransport::readCallback);
                curlApi().easy_setopt(e, CURLOPT_READDATA, &t);
            } else {
                curlApi().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                      static_cast<curl_off_t>(r.body.size()));
                // libcurl reads the body from r.body in place; r.body lives in the Transfer,
                // alongside the handle.
                curlApi().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            }
            // A body with another method, such as PUT, goes through the POST set-up but with that
            // method named in the request line.
            if (r.method != "POST")
                curlApi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method != "GET") {
            // A method such as DELETE without a body: only the method name in the request line
            // changes.
            curlApi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else {
            curlApi().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        curlApi().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        // A handle that fails here is already in t.easy, and finish cleans it up through
        // releaseHandle.
        if (curlApi().multi_add_handle(multi_, e) != CURLM_OK) {
            return URLError{url_error::kUnknown, "cannot start transfer"};
        }
        return std::nullopt;
    }

    static CURLcode sslContextCallback(CURL*, void* sslCtx, void* userData) {
        auto* t = static_cast<Transfer*>(userData);
        // Missing roots, or a failure to install them, return CURLE_SSL_CERTPROBLEM. That stops
        // the handshake and surfaces as kSecureConnectionFailed.
        if (!t->request.pinnedRoots || !t->request.pinnedRoots->installIntoSslContext(sslCtx)) {
            return CURLE_SSL_CERTPROBLEM;
        }
        return CURLE_OK;
    }

    static size_t readCallback(char* buffer, size_t size, size_t count, void* userData) {
        auto* t = static_cast<Transfer*>(userData);
        size_t n = std::fread(buffer, 1, size * count, t->uploadFile);
        // Zero bytes without an error means end of file, which ends the body; a read error aborts
        // the transfer.
        if (n == 0 && std::ferror(t->uploadFile)) return CURL_READFUNC_ABORT;
        return n;
    }

    static int progressCallback(void* userData, curl_off_t, curl_off_t dlnow, curl_off_t,
                                curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(userData);
        // libcurl calls this regularly even while nothing moves, so only changed byte counts count
        // as activity. Returning 0 lets the transfer go on.
        if (dlnow != t->lastDown || ulnow != t->lastUp) {
            t->lastDown = dlnow;
            t->lastUp = ulnow;
            t->lastActivity = Clock::now();
        }
        return 0;
    }

    static size_t headerCallback(char* buffer, size_t size, size_t count, void* userData) {
        auto* t = static_cast<Transfer*>(userData);
        const size_t n = size * count;
        t->lastActivity = Clock::now();
        std::string line(buffer, n);
        // Each status line starts a new header block, for an interim 1xx reply or a redirect hop,
        // so headers gathered for an earlier block are dropped.
        if (line.rfind("HTTP/", 0) == 0) {
            t->headers.clear();
            return n;
        }
        std::string trimmed = trim(line);
        // A blank line ends a header block, and the status is then read from the handle.
        if (trimmed.empty()) {
            long status = 0;
            curlApi().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) return n;  // an interim reply; the real one follows
            bool hasLocation = false;
            for (const auto& h : t->headers) hasLocation |= lower(h.name) == "location";
            // A negative maxRedirects turns following off, and the redirect itself is delivered as
            // the response. A redirect without a Location header is delivered as it is too.
            if (isRedirectStatus(status) && hasLocation && t->request.maxRedirects >= 0) {
                t->redirecting = true;
                return n;
            }
            TransferResponse response;
            response.status = status;
            response.headers = t->headers;
            // request.url is rewritten on each hop, so this is the URL that gave this response.
            response.url = t->request.url;
            t->responseDelivered = true;
            deliver(*t, [&](TransferObserver& o) { o.onResponse(response); });
            return n;
        }
        size_t colon = trimmed.find(':');
        // Lines without a colon are skipped; the name and value are trimmed of surrounding white
        // space.
        if (colon == std::string::npos) return n;
        t->headers.push_back({trim(trimmed.substr(0, colon)), trim(trimmed.substr(colon + 1))});
        return n;
    }

    static size_t writeCallback(char* buffer, size_t size, size_t count, void* userData) {
        auto* t = static_cast<Transfer*>(userData);
        const size_t n = size * count;
        t->lastActivity = Clock::now();
        if (t->redirecting) return n;  // the body of a redirect is not the answer
        deliver(*t, [&](TransferObserver& o) { o.onData(buffer, n); });
        return n;
    }

    void collectDone() {
        int left = 0;
        while (CURLMsg* msg = curlApi().multi_info_read(multi_, &left)) {
            // Only DONE messages matter. The private pointer leads back to the Transfer, and the
            // lookup in active_ skips one already finished by a cancel or a time-out.
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curlApi().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            if (raw == nullptr) continue;
            auto it = active_.find(raw->id);
            if (it == active_.end()) continue;
            std::shared_ptr<Transfer> t = it->second;
            CURLcode result = msg->data.result;
            if (result != CURLE_OK) {
                // A libcurl failure takes precedence over a redirect that was being received.
                finish(t, mapCurlError(result, t->errorBuffer));
            } else if (t->redirecting) {
                followRedirect(t);
            } else {
                finish(t, std::nullopt);
            }
        }
    }

    void followRedirect(const std::shared_ptr<Transfer>& t) {
        long status = 0;
        char* location = nullptr;
        curlApi().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        curlApi().easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
        std::string next = location != nullptr ? location : "";
        // CURLINFO_REDIRECT_URL holds the Location resolved against the current URL; empty means
        // none could be made.
        if (next.empty()) {
            finish(t, URLError{url_error::kBadServerResponse, "redirect without a location"});
            return;
        }
        // With maxRedirects 5, five hops are followed, and a sixth redirect fails here.
        if (t->redirects >= t->request.maxRedirects) {
            finish(t, URLError{url_error::kHTTPTooManyRedirects, "too many redirects"});
            return;
        }
        // The target must pass the URL rule on its own before the redirect rule between the two
        // origins is applied.
        if (auto refused = checkAllowedUrl(next)) {
            finish(t, refused);
            return;
        }
        auto from = OriginPolicy::originOf(t->request.url);
        auto to = OriginPolicy::originOf(next);
        // Redirects may leave the origin (credentials stay behind), but never onto plain http
        // from a remote one.
        if (OriginPolicy::checkRedirect(from, to, OriginPolicy::Redirects::AcrossOrigins) !=
            OriginPolicy::Verdict::Allowed) {
            finish(t, URLError{url_error::kSecureConnectionRequired,
                               "a redirect from " + (from ? from->host : std::string("?")) +
                                   " may not lead to plain http"});
            return;
        }
        TransferRequest& r = t->request;
        // When the origin changes, every header named in credentialHeaders is removed, compared
        // case-insensitively. They stay removed for later hops, even ones that lead back to the
        // first origin.
        if (!from || !to || !OriginPolicy::isSameOrigin(*from, *to)) {
            auto isCredential = [&](const HttpHeader& h) {
                return std::any_of(r.credentialHeaders.begin(), r.credentialHeaders.end(),
                                   [&](const std::string& c) { return lower(c) == lower(h.name); });
            };
            r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(), isCredential),
                            r.headers.end());
        }
        // 303 turns any method but HEAD into GET, and 301 or 302 do so for POST only; the body and
        // its content headers go with it. 307 and 308 keep both method and body.
        if (status == 303 || ((status == 301 || status == 302) && r.method == "POST")) {
            if (r.method != "HEAD") r.method = "GET";
            r.body.clear();
            r.bodyFilePath.clear();
            r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                           [](const HttpHeader& h) {
                                               std::string n = lower(h.name);
                                               return n == "content-type" || n == "content-length";
                                           }),
                            r.headers.end());
        }
        r.url = next;
        t->redirects += 1;
        // The old handle is released and a new one configured for the next URL; to the observer it
        // is still the same transfer and id.
        releaseHandle(*t);
        if (auto failed = configure(*t)) finish(t, failed);
    }

    void checkIdle() {
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Transfer>> expired;
        // Expired transfers are gathered first because finish erases entries from active_, which
        // would break this loop.
        for (auto& [id, t] : active_) {
            auto limit = std::chrono::duration<double>(t->request.timeoutSeconds);
            // With timeoutSeconds 60 and 61 s since the last activity, the transfer fails with
            // kTimedOut.
            if (now - t->lastActivity > limit) expired.push_back(t);
        }
        for (auto& t : expired) finish(t, URLError{url_error::kTimedOut, "the request timed out"});
    }

    CURLM* multi_ = nullptr;
    std::thread worker_;
    std::mutex mutex_;
    TransferId nextId_ = 1;
    // Every started transfer that is not yet finished, so cancel can find it from any thread.
    std::map<TransferId, std::shared_ptr<Transfer>> all_;     // guarded by mutex_
    std::deque<std::shared_ptr<Transfer>> incoming_;          // guarded by mutex_
    std::deque<TransferId> cancels_;                          // guarded by mutex_
    // Transfers that hold a handle; only the worker touches them, so they need no lock.
    std::map<TransferId, std::shared_ptr<Transfer>> active_;  // worker only
};

// Where libcurl cannot be loaded (said once on standard error): every transfer fails, on a
// worker thread as a curl transfer's would, and a cancelled one fails silently.
class UnavailableTransport final : public HttpTransport {
public:
    UnavailableTransport() {
        std::thread([this] { run(); }).detach();  // lives as long as the process
    }

    // The request is ignored; only the id and the observer are queued.
    TransferId start(TransferRequest, std::shared_ptr<TransferObserver> observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const TransferId id = nextId_++;
        pending_.emplace_back(id, std::move(observer));
        wake_.notify_one();
        return id;
    }

    void cancel(TransferId id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a transfer still in pending_ can be withdrawn here.
        std::erase_if(pending_, [id](const auto& p) { return p.first == id; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !pending_.empty(); });
            auto observer = std::move(pending_.front().second);
            pending_.pop_front();
            // onComplete runs without the lock, so the observer can call start or cancel from
            // inside it.
            lock.unlock();
            observer->onComplete(URLError{url_error::kUnknown, "libcurl is not available"});
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    TransferId nextId_ = 1;                                                         // guarded
    std::deque<std::pair<TransferId, std::shared_ptr<TransferObserver>>> pending_;  // guarded
};

}  // namespace

HttpTransport& HttpTransport::shared() {
    // A function-local static is initialised once even under concurrent first calls. Whether
    // libcurl loaded then fixes the implementation for the life of the process.
    static HttpTransport* transport = curlLibrary() != nullptr
                                          ? static_cast<HttpTransport*>(new CurlTransport())
                                          : new UnavailableTransport();
    return *transport;
}

bool HttpTransport::isLoopbackHost(const std::string& host) {
    return OriginPolicy::isLoopbackHost(host);
}

}  // namespace platform
