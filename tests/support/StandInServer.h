#pragma once
// A scripted stand-in for a remote HTTP service, for tests only.
//
// Listens on 127.0.0.1 on a free port, plain HTTP or TLS. Each request is recorded, then answered
// with, in this order of choice: the persistent reply set for its method and path, the next
// queued reply, or the default reply (404, empty). A reply may be delayed or may drop the
// connection without answering. The server stops when destroyed, and by itself after its
// lifetime, so a test that forgets it cannot hang the run.
//
// Thread: any. Replies are served from the server's own threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path plus query
    std::string path;    // target up to '?'
    std::string query;   // after '?', without it
    HeaderList headers;  // in the order sent
    std::string body;    // de-chunked when sent chunked

    // First header of that name, compared case-insensitively; empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct ScriptedReply {
    int status = 200;
    HeaderList headers;  // Content-Length is added unless given
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
    bool drop = false;                   // close the connection without answering
};

struct TlsConfig {
    std::string certificateChainPath;  // PEM: server certificate first, then intermediates
    std::string privateKeyPath;        // PEM
};

class StandInServer {
public:
    explicit StandInServer(std::optional<TlsConfig> tls = std::nullopt,
                           std::chrono::seconds lifetime = std::chrono::seconds(120));
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
    std::string baseUrl() const;

    void enqueue(ScriptedReply reply);
    void setRoute(const std::string& method, const std::string& path, ScriptedReply reply);
    void setDefaultReply(ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // True once at least n requests were recorded; false after timeout.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // Requests whose scripted reply has been dealt with: written, failed to write, or dropped.
    // Once a request is answered, whatever the client does next comes from the reply.
    size_t answeredCount() const;
    bool waitForAnswers(size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (a TLS handshake that failed counts too).
    size_t connectionCount() const { return connections_.load(); }

    void stop();

private:
    struct Connection;

    void acceptLoop();
    void serve(int fd);
    ScriptedReply replyFor(const RecordedRequest& request);
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    void markAnswered();

    void* sslContext_ = nullptr;  // SSL_CTX*, kept opaque so users need no OpenSSL headers
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;

    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::thread acceptThread_;
    std::mutex threadsMutex_;
    std::vector<std::thread> connectionThreads_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    size_t answered_ = 0;
    std::deque<ScriptedReply> queue_;
    std::map<std::pair<std::string, std::string>, ScriptedReply> routes_;
    ScriptedReply defaultReply_{404, {}, "", std::chrono::milliseconds(0), false};
};

}  // namespace testsupport
