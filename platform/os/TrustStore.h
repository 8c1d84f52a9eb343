#pragma once
// A set of trust anchors (root certificates) that a TLS peer's chain must lead to.
//
// A store made from a PEM bundle holds only those roots: the system's own trusted roots do not
// count. It can evaluate a server chain (DER certificates, leaf first) with the host name
// checked, and it can be installed into an OpenSSL SSL_CTX so a live handshake is checked
// against it (the libcurl transport does that).
//
// Thread: any. A store is immutable once made; share it through std::shared_ptr.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using DerBytes = std::vector<std::uint8_t>;

// The outcome of a chain evaluation, numbered like the system trust evaluator's results.
enum class TrustResult : int {
    Invalid = 0,      // no anchors, or the chain could not be evaluated
    Proceed = 1,      // the chain leads to an anchor
    Unspecified = 4,  // unused by this implementation; kept for callers that test it
    FatalTrustFailure = 6,
};

struct TrustEvaluation {
    int status = 0;  // 0: evaluated; else an error status (the chain could not be read)
    TrustResult result = TrustResult::Invalid;
    std::string reason;  // why the chain was refused, for log lines
};

class TrustStore {
public:
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // Reads every certificate of a PEM bundle. Text outside BEGIN/END blocks is ignored. A
    // bundle with an unreadable block is refused as a whole (nothing, with *error set).
    static std::shared_ptr<const TrustStore> fromPem(const std::string& pem,
                                                     std::string* error = nullptr);
    // The same from DER certificates, in order.
    static std::shared_ptr<const TrustStore> fromDer(const std::vector<DerBytes>& certificates,
                                                     std::string* error = nullptr);

    size_t size() const;
    std::vector<DerBytes> derCertificates() const;
    // Subject common names, in order (for diagnostics and tests).
    std::vector<std::string> commonNames() const;

    // Evaluates a server chain (leaf first, then intermediates) against these anchors only,
    // with the host name (DNS name or IP address) checked against the leaf. `at` overrides the
    // verification time (tests); by default now.
    TrustEvaluation evaluate(const std::vector<DerBytes>& chain, const std::string& host,
                             std::optional<std::time_t> at = std::nullopt) const;

    // Replaces the certificate store of an OpenSSL SSL_CTX (passed as void* so that callers
    // need no OpenSSL header) with a store holding only these anchors. Returns false on failure.
    bool installIntoSslContext(void* sslCtx) const;

private:
    struct Impl;
    explicit TrustStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
