#pragma once
// The HTTP front of ServiceApi, on libmicrohttpd: listens on 127.0.0.1 only and leaves the
// protocol to the library (incremental parsing, keep-alive, connection and header limits). What
// it adds: one Content-Length per request and digits only (no chunked bodies), bodies up to
// 1 MiB, the request line and headers under 16 KiB, a connection silent for 10 s is closed.
// Requests are answered on a pool of worker threads, so the key derivation of one sign-in does
// not hold up the others. Logs one line per request (method, path with control bytes escaped,
// status; never a body) and one for a connection that closes without a readable request.
//
// Thread: listen() and the destructor on one thread; ServiceApi::handle runs on the pool's
// threads, several at once.

#include <cstdint>

struct MHD_Daemon;

namespace service {

class ServiceApi;

class ServiceHttpServer {
public:
    explicit ServiceHttpServer(ServiceApi& api);
    ~ServiceHttpServer();  // stops the pool, waiting for requests under way
    ServiceHttpServer(const ServiceHttpServer&) = delete;
    ServiceHttpServer& operator=(const ServiceHttpServer&) = delete;

    // port 0 picks a free port. False (with a log line) when the port cannot be bound.
    bool listen(std::uint16_t port, unsigned threads);
    std::uint16_t port() const { return port_; }

private:
    ServiceApi& api_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace service
