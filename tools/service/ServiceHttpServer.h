#pragma once
// The HTTP front of ServiceApi, on libmicrohttpd: listens on 127.0.0.1 only and leaves the
// protocol to the library (incremental parsing, keep-alive, connection and header limits). What
// it adds: one Content-Length per request and digits only (no chunked bodies), bodies up to
// 1 MiB, the request line and headers under 16 KiB, a connection silent for 10 s is closed.
// Against clients that hold connections by trickling their request: at most 1,000 connections,
// at most connectionsPerAddress of them from one address, and a request head (line and headers)
// not in within headSeconds has its connection cut; a kept-alive connection has the idle time
// besides for its next request.
// Requests are answered on a pool of worker threads, so the key derivation of one sign-in does
// not hold up the others. Logs one line per request (method, path with control bytes escaped,
// status; never a body) and one for a connection that closes without a readable request.
//
// Thread: listen() and the destructor on one thread; ServiceApi::handle runs on the pool's
// threads, several at once.

#include <cstdint>
#include <memory>

struct MHD_Daemon;

namespace service {

class ServiceApi;

struct ServerLimits {
    unsigned headSeconds = 5;
    unsigned connectionsPerAddress = 128;
};

class ServiceHttpServer {
public:
    explicit ServiceHttpServer(ServiceApi& api, ServerLimits limits = {});
    ~ServiceHttpServer();  // stops the pool, waiting for requests under way
    ServiceHttpServer(const ServiceHttpServer&) = delete;
    ServiceHttpServer& operator=(const ServiceHttpServer&) = delete;

    // port 0 picks a free port. False (with a log line) when the port cannot be bound.
    bool listen(std::uint16_t port, unsigned threads);
    std::uint16_t port() const { return port_; }

    struct Connections;  // the open connections and the watch that cuts slow heads

private:
    ServiceApi& api_;
    ServerLimits limits_;
    std::unique_ptr<Connections> connections_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace service
