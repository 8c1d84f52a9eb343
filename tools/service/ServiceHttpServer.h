#pragma once
// The HTTP front of ServiceApi, on libmicrohttpd: listens on 127.0.0.1 only and leaves the
// protocol to the library (incremental parsing, connection and header limits). What it adds: one
// Content-Length per request and digits only (no chunked bodies), bodies up to 1 MiB, the request
// line and headers under 16 KiB, one request a connection (every answer closes it), and a
// connection silent for 10 s is closed.
// Connections come in through a ConnectionGate, which holds each until its request head is in:
// a head whose body length is ambiguous gets one 400 from the gate and never reaches the library
// (which would answer it twice). Against clients that hold connections by trickling their
// request, the gate keeps at most 1,000 connections open, at most connectionsPerAddress of them
// from one address, and cuts a connection whose request head (line and headers) is not in within
// headSeconds.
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

class ConnectionGate;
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
    std::uint16_t port() const;

private:
    ServiceApi& api_;
    ServerLimits limits_;
    std::unique_ptr<ConnectionGate> gate_;  // outlives the daemon, which reports closings to it
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace service
