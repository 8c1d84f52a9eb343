#include "tests/support/StandInServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Longest a poll waits before stopping_ and the deadlines are checked again, so it bounds how late
// the accept loop and the readers notice a stop.
constexpr auto kPollStep = std::chrono::milliseconds(50);
// A connection that sends nothing for this long is closed by its reader; the clock restarts at
// each waitReadable call.
constexpr auto kIdleLimit = std::chrono::seconds(15);
// Once the buffer holds more than this many bytes with no CRLF in it, the connection is closed.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Cap on a body, whether declared by Content-Length or summed over chunks; a larger one closes the
// connection without recording the request.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

// Lengths are compared first, so strncasecmp only ever decides between strings of equal length:
// "Close" matches "close", but "closed" does not.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs from both ends, and also a trailing CR; for example "  One\r" gives
// "One", and an all-blank string gives empty.
std::string trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// Only the phrase in the status line depends on this; a code not listed here still goes out with
// its number and the generic word "Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 406:
            return "Not Acceptable";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

// Linear scan in the order the headers were sent, so when a name repeats, the first one wins.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

// Tells a header sent with an empty value apart from one never sent, which header() cannot do;
// serve relies on it for Content-Length.
bool RecordedRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

// One accepted socket, optionally wrapped in TLS; reads poll so that a stop is seen quickly.
struct StandInServer::Connection {
    // Owned by the connection: the destructor closes it after any TLS shutdown.
    int fd;
    // Set by serve only when the server has a TLS context; while it is null, plain recv and send
    // are used.
    SSL* ssl = nullptr;
    // The server's stopping_ flag, which outlives every connection because stop() joins the
    // connection threads.
    const std::atomic<bool>* stopping;
    // Bytes received but not yet consumed; after a body it can already hold the start of the next
    // request.
    std::string buffer;

    // Runs on every return from serve, including after a failed handshake; SSL_shutdown sends the
    // TLS close alert before the socket closes.
    ~Connection() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }

    // Waits until readable; false on stop or idle limit.
    bool waitReadable() {
        auto idleUntil = std::chrono::steady_clock::now() + kIdleLimit;
        while (!stopping->load()) {
            // Decrypted bytes that OpenSSL already holds do not show up when the socket is polled,
            // so they are checked first; otherwise the reader would wait for data it already has.
            if (ssl && SSL_pending(ssl) > 0) return true;
            pollfd p{fd, POLLIN, 0};
            int rc = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
            if (rc > 0) return true;
            // EINTR just retries. A hang-up also counts as readable, and the read that follows
            // then sees the end of the stream.
            if (rc < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() > idleUntil) return false;
        }
        return false;
    }

    // Appends what arrives to buffer; false on end of stream, error or stop.
    bool readMore() {
        // Each call appends at most one 16 KiB read and returns, so callers loop until they have
        // what they need.
        char chunk[16384];
        for (;;) {
            if (!waitReadable()) return false;
            if (ssl) {
                int n = SSL_read(ssl, chunk, sizeof chunk);
                if (n > 0) {
                    buffer.append(chunk, static_cast<size_t>(n));
                    return true;
                }
                int err = SSL_get_error(ssl, n);
                // A socket can be readable while holding only part of a TLS record; in that case
                // go back and wait for the rest.
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
                return false;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                return true;
            }
            // A return of 0 means end of stream and ends the connection.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
    }

    // Loops over partial writes. Plain sends use MSG_NOSIGNAL, while TLS writes rely on SIGPIPE
    // being blocked by acceptLoop.
    bool writeAll(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            if (ssl) {
                int n = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            } else {
                ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            }
        }
        return true;
    }

    // Reads until buffer holds at least n bytes.
    bool fill(size_t n) {
        // Returns false if the peer goes quiet or closes before n bytes arrive; whatever did
        // arrive stays in buffer.
        while (buffer.size() < n) {
            if (!readMore()) return false;
        }
        return true;
    }

    // Reads one CRLF-terminated line (without the CRLF).
    bool readLine(std::string& line) {
        size_t pos;
        // Gives up once more than kMaxHeaderBytes are buffered with no CRLF in them.
        while ((pos = buffer.find("\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeaderBytes || !readMore()) return false;
        }
        line = buffer.substr(0, pos);
        // Erases the line together with its CRLF, so the next call starts at the following line.
        buffer.erase(0, pos + 2);
        return true;
    }
};

StandInServer::StandInServer(std::optional<TlsConfig> tls, std::chrono::seconds lifetime)
    : deadline_(std::chrono::steady_clock::now() + lifetime) {
    // The TLS context is built before the socket, so a bad certificate or key throws before any
    // descriptor or thread exists.
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) throw std::runtime_error("StandInServer: SSL_CTX_new failed");
        if (SSL_CTX_use_certificate_chain_file(ctx, tls->certificateChainPath.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->privateKeyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("StandInServer: cannot load TLS certificate or key");
        }
        sslContext_ = ctx;
    }

    // IPv4 loopback only; SOCK_CLOEXEC keeps the socket out of child processes that the tests
    // start.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("StandInServer: socket failed");
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname below reads back which port it chose.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("StandInServer: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once port_, listenFd_ and the deadline are all set.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

StandInServer::~StandInServer() {
    stop();
    // stop() has joined every thread by now, so no connection still uses the context when it is
    // freed.
    if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string StandInServer::baseUrl() const {
    return std::string(sslContext_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void StandInServer::stop() {
    // The exchange makes stop() idempotent: the destructor's call after an explicit stop returns
    // here.
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);  // no waiter misses the wake-up
    }
    // Wakes waitForRequests and waitForAnswers callers and every delay in sleepUnlessStopped.
    changed_.notify_all();
    // The accept loop is joined before the thread list is taken, so no connection thread can be
    // added after the swap.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsMutex_);
        threads.swap(connectionThreads_);
    }
    // Joined outside the lock; each reader notices stopping_ within one poll step.
    for (auto& t : threads) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// Queued replies are used once each, in order, by requests that match no route.
void StandInServer::enqueue(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(reply));
}

void StandInServer::setRoute(const std::string& method, const std::string& path,
                             ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches the exact method and path, without the query. Setting the same pair again overwrites
    // the route, and a route answers every request that matches it.
    routes_[{method, path}] = std::move(reply);
}

void StandInServer::setDefaultReply(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = std::move(reply);
}

// Returns a copy, so a test can look at it while connections go on recording.
std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t StandInServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool StandInServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers requests recorded before this call and spurious wake-ups.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t StandInServer::answeredCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

bool StandInServer::waitForAnswers(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_ >= n; });
}

void StandInServer::markAnswered() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++answered_;
    }
    // Notifies after releasing the lock; waitForAnswers waiters re-check answered_.
    changed_.notify_all();
}

bool StandInServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the whole duration passed; false when stop() cut it short. stop() takes mutex_
    // before notifying, so the wake cannot slip between the predicate check and the wait.
    return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void StandInServer::acceptLoop() {
    // SSL_write writes without MSG_NOSIGNAL: a client that hung up must cost a write error, not
    // the test process. Connection threads inherit this mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_.load()) {
        // Past the lifetime no new connections are accepted, but connection threads already
        // running keep serving until stop().
        if (std::chrono::steady_clock::now() > deadline_) {
            std::fprintf(stderr, "StandInServer: lifetime over, no longer accepting\n");
            return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
        // On a timeout or EINTR, loop round to re-check the stop flag and the deadline.
        if (rc <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // TCP_NODELAY makes small replies go out at once instead of waiting on Nagle's algorithm.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Counted before any TLS handshake, so connections whose handshake fails are included.
        connections_.fetch_add(1);
        std::lock_guard<std::mutex> lock(threadsMutex_);
        connectionThreads_.emplace_back([this, fd] { serve(fd); });
    }
}

// A route beats the queue, which beats the default, and a route match consumes nothing. With route
// GET /fixed and one queued reply, the requests GET /fixed, POST /a/b, GET /fixed, GET /other get
// the route, the queued reply, the route and the default.
ScriptedReply StandInServer::replyFor(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto route = routes_.find({request.method, request.path});
    if (route != routes_.end()) return route->second;
    if (!queue_.empty()) {
        ScriptedReply reply = std::move(queue_.front());
        queue_.pop_front();
        return reply;
    }
    return defaultReply_;
}

// Serves requests one after another on one connection until the client closes, sends Connection:
// close, a read or write fails, or the server stops.
void StandInServer::serve(int fd) {
    Connection conn{fd, nullptr, &stopping_, {}};
    if (sslContext_) {
        conn.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
        SSL_set_fd(conn.ssl, fd);
        // The handshake blocks; a receive timeout bounds it for a silent client.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A failed handshake returns without recording anything; the Connection destructor still
        // shuts down and closes the socket.
        if (SSL_accept(conn.ssl) != 1) {
            ERR_clear_error();
            return;
        }
    }

    for (;;) {
        RecordedRequest request;
        std::string line;
        if (!conn.readLine(line)) return;
        if (line.empty()) continue;  // tolerate stray CRLF between requests
        {
            size_t sp1 = line.find(' ');
            // The second space is searched after the first. "GET /a?x=1 HTTP/1.1" gives method
            // "GET" and target "/a?x=1"; a line without two spaces closes the connection.
            size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) return;
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t q = request.target.find('?');
            // substr with npos takes the whole target, so a target without '?' leaves query empty.
            request.path = request.target.substr(0, q);
            if (q != std::string::npos) request.query = request.target.substr(q + 1);
        }
        for (;;) {
            if (!conn.readLine(line)) return;
            if (line.empty()) break;
            size_t colon = line.find(':');
            // A header line without a colon is skipped, not rejected.
            if (colon == std::string::npos) continue;
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }

        // A client that sent Expect: 100-continue may hold its body until it sees this, so it is
        // written before the body is read.
        if (equalsIgnoringCase(request.header("Expect"), "100-continue")) {
            if (!conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
        }
        if (equalsIgnoringCase(request.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                if (!conn.readLine(line)) return;
                // The chunk size is hex: "c" announces the 12 bytes of "chunked body", and a final
                // chunk of "0" ends the body.
                size_t size = std::strtoul(line.c_str(), nullptr, 16);
                // Checked per chunk and on the running total, so many small chunks cannot get past
                // the cap either.
                if (size > kMaxBodyBytes || request.body.size() + size > kMaxBodyBytes) return;
                // The +2 covers the CRLF after the chunk data; for the final zero chunk this reads
                // its closing CRLF.
                if (!conn.fill(size + 2)) return;
                request.body.append(conn.buffer, 0, size);
                conn.buffer.erase(0, size + 2);
                if (size == 0) break;
            }
        } else if (request.hasHeader("Content-Length")) {
            size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
            // Content-Length 7 for {"k":1} takes exactly 7 bytes; anything after them stays in
            // buffer for the next request.
            if (length > kMaxBodyBytes || !conn.fill(length)) return;
            request.body = conn.buffer.substr(0, length);
            conn.buffer.erase(0, length);
        }

        // The reply is chosen before the request is recorded, so by the time waitForRequests sees
        // the request, a later enqueue can no longer take that reply's place.
        ScriptedReply reply = replyFor(request);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded even when the reply then drops the connection or the write fails.
            requests_.push_back(request);
        }
        changed_.notify_all();

        // A stop during the delay closes the connection with nothing sent, and the request is not
        // counted as answered.
        if (reply.delay.count() > 0 && !sleepUnlessStopped(reply.delay)) return;
        if (reply.drop) {
            // Counted as answered, then the connection closes with nothing sent, so the client
            // gets an empty reply.
            markAnswered();
            return;
        }

        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        bool hasLength = false;
        for (const auto& [key, value] : reply.headers) {
            if (equalsIgnoringCase(key, "Content-Length")) hasLength = true;
            out += key + ": " + value + "\r\n";
        }
        // A reply's own Content-Length is sent as given, even when it differs from the body's
        // size.
        if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        // HEAD gets the headers, including the body's length, but not the body itself.
        if (request.method != "HEAD") out += reply.body;
        const bool written = conn.writeAll(out);
        // Counted whether or not the write succeeded, as answeredCount promises.
        markAnswered();
        if (!written) return;
        // Otherwise the loop reads the next request on the same connection.
        if (equalsIgnoringCase(request.header("Connection"), "close")) return;
    }
}

}  // namespace testsupport
