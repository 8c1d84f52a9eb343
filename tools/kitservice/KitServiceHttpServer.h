#pragma once
// The HTTPS front of KitServiceApi, on libmicrohttpd with its TLS (GnuTLS): listens on 127.0.0.1
// only, with the stand-in's own server certificate. Bodies up to 8 MiB (an onboarding form
// carries the application icon), request line and headers under 32 KiB, no chunked bodies, a
// connection silent for 10 s is closed.
//
// Writes one line per request to standard output: method, target, status, body size and the
// headers as sent, control bytes escaped, the values of secret headers (API key, developer
// token, authorisation, cookies) withheld; never a body. That log is how a developer sees what
// the kits sent.
//
// Thread: listen() and the destructor on one thread; KitServiceApi::handle runs on the
// library's threads.

#include <cstdint>
#include <string>

struct MHD_Daemon;

namespace kitservice {

class KitServiceApi;

class KitServiceHttpServer {
public:
    KitServiceHttpServer(KitServiceApi& api, std::string certificateChainPem,
                         std::string privateKeyPem);
    ~KitServiceHttpServer();  // waits for requests under way
    KitServiceHttpServer(const KitServiceHttpServer&) = delete;
    KitServiceHttpServer& operator=(const KitServiceHttpServer&) = delete;

    // port 0 picks a free port. False (with a log line) when TLS is missing from the library or
    // the port cannot be bound.
    bool listen(std::uint16_t port);
    std::uint16_t port() const { return port_; }

private:
    KitServiceApi& api_;
    std::string certificateChainPem_;
    std::string privateKeyPem_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

// Whether a header's value must stay out of the log.
bool isSecretHeader(const std::string& name);

}  // namespace kitservice
