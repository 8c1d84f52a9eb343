#pragma once
// Accepts a server only when its certificate chain leads to one of the pinned roots, with the
// host name checked; the system's own roots do not count. Answers a session's authentication
// challenge the way a URL session expects.
//
// Thread: any; a pinner is immutable after creation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/TrustStore.h"

// The server's side of a TLS handshake: its chain (leaf first, DER) and the host asked for.
struct HSTServerTrust {
    std::vector<platform::DerBytes> chain;
    std::string host;
};

struct HSTAuthenticationChallenge {
    std::optional<HSTServerTrust> serverTrust;  // none: a client-certificate or password challenge
};

enum class HSTChallengeDisposition : int {
    UseCredential = 0,
    PerformDefaultHandling = 1,
    CancelAuthenticationChallenge = 2,
};

class HSTCertificatePinner {
public:
    using ChallengeCompletion = std::function<void(
        HSTChallengeDisposition, const std::optional<HSTServerTrust>& credential)>;

    explicit HSTCertificatePinner(std::shared_ptr<const platform::TrustStore> certificates);

    // The same certificate as HSTCertificateFromDER(), the caller's to keep.
    static std::optional<platform::DerBytes> createCertificationWithData(const std::uint8_t* bytes,
                                                                         size_t length);

    const std::shared_ptr<const platform::TrustStore>& certificates() const {
        return certificates_;
    }

    // 0 when the chain could be evaluated (the verdict is in result), else an error status.
    int evaluateTrust(const HSTServerTrust& trust, platform::TrustResult& result) const;
    bool handleChallenge(const HSTAuthenticationChallenge& challenge,
                         const ChallengeCompletion& completion) const;

private:
    std::shared_ptr<const platform::TrustStore> certificates_;
};
