#pragma once
// A certificate authority made at test time, for TLS stand-ins on loopback.
//
// Each instance makes a fresh P-256 root in its own temporary directory (removed on destruction)
// and issues server certificates for 127.0.0.1 and localhost. Two instances are two unrelated
// roots, which is how a test builds a server whose chain is outside a pinned set.
//
// Thread: any, one instance per test.

#include <string>
#include <vector>

#include "tests/support/StandInServer.h"

namespace testsupport {

struct ServerIdentity {
    std::string certificateChainPath;  // leaf, then the root
    std::string privateKeyPath;
    TlsConfig tlsConfig() const { return {certificateChainPath, privateKeyPath}; }
};

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName = "Orvane Test Root");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& rootCertificatePath() const { return rootCertificatePath_; }
    std::string rootCertificatePem() const;
    const std::string& directory() const { return directory_; }

    // A leaf for the given DNS names and IP addresses (default: localhost and 127.0.0.1).
    ServerIdentity issueServerIdentity(const std::string& name,
                                       const std::vector<std::string>& dnsNames = {"localhost"},
                                       const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

private:
    std::string directory_;
    std::string rootCertificatePath_;
    void* rootKey_ = nullptr;   // EVP_PKEY*
    void* rootCert_ = nullptr;  // X509*
    long serial_ = 1;
};

}  // namespace testsupport
