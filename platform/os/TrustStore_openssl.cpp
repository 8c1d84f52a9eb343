/*
 * Keeps root certificates as OpenSSL X509 objects and checks server chains against them alone.
 * fromPem and fromDer accept every certificate or return nothing, and an input with none gives a
 * store with no anchors. makeStore builds a new X509_STORE from the anchors for each evaluation or
 * SSL_CTX install. evaluate parses the chain and sets purpose, time and host, then maps
 * X509_verify_cert's answer to a TrustResult. Every OpenSSL call goes through openSsl().
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/os/OpenSslLibrary.h"
#include "platform/os/TrustStore.h"

namespace platform {

namespace {

struct X509Deleter {
    void operator()(X509* x) const { openSsl().X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Takes the earliest queued error and clears the rest, so a later call does not report a stale
// one.
std::string lastOpenSslError() {
    unsigned long e = openSsl().ERR_get_error();
    openSsl().ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    openSsl().ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// d2i_X509 advances p only over what it parsed, so a buffer with bytes left after the certificate
// is refused. For example, a 1000-byte buffer whose certificate ends at byte 990 gives null.
X509Ptr certificateFromDer(const DerBytes& der) {
    const unsigned char* p = der.data();
    X509* x = openSsl().d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr || p != der.data() + der.size()) {
        openSsl().X509_free(x);
        return nullptr;
    }
    return X509Ptr(x);
}

bool isIpAddress(const std::string& host) {
    ASN1_OCTET_STRING* ip = openSsl().a2i_IPADDRESS(host.c_str());
    openSsl().ASN1_OCTET_STRING_free(ip);
    return ip != nullptr;
}

}  // namespace

struct TrustStore::Impl {
    std::vector<X509Ptr> anchors;

    // The caller owns the returned store and must free it. If an anchor cannot be added, the
    // partial store is freed and null comes back. X509_STORE_add_cert takes its own reference, so
    // the anchors stay owned by this Impl.
    X509_STORE* makeStore() const {
        X509_STORE* store = openSsl().X509_STORE_new();
        if (store == nullptr) return nullptr;
        for (const auto& cert : anchors) {
            if (openSsl().X509_STORE_add_cert(store, cert.get()) != 1) {
                openSsl().X509_STORE_free(store);
                return nullptr;
            }
        }
        return store;
    }
};

TrustStore::TrustStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrustStore::~TrustStore() = default;

std::shared_ptr<const TrustStore> TrustStore::fromPem(const std::string& pem, std::string* error) {
    auto impl = std::make_unique<Impl>();
    static constexpr const char* kBegin = "-----BEGIN CERTIFICATE-----";
    size_t pos = 0;
    // Each BEGIN marker is paired with the first END after it and parsed alone through a memory
    // BIO, then scanning resumes after that END. Text with no BEGIN marker, an empty string
    // included, yields a store with zero anchors rather than an error.
    while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
        static constexpr const char* kEnd = "-----END CERTIFICATE-----";
        size_t end = pem.find(kEnd, pos);
        if (end == std::string::npos) {
            if (error) *error = "unterminated certificate block";
            return nullptr;
        }
        end += std::strlen(kEnd);
        std::string block = pem.substr(pos, end - pos);
        BIO* bio = openSsl().BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
        X509* x = bio ? openSsl().PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        openSsl().BIO_free(bio);
        if (x == nullptr) {
            if (error) *error = "unreadable certificate: " + lastOpenSslError();
            return nullptr;
        }
        impl->anchors.emplace_back(x);
        pos = end;
    }
    return std::shared_ptr<const TrustStore>(new TrustStore(std::move(impl)));
}

std::shared_ptr<const TrustStore> TrustStore::fromDer(const std::vector<DerBytes>& certificates,
                                                      std::string* error) {
    auto impl = std::make_unique<Impl>();
    for (const auto& der : certificates) {
        X509Ptr x = certificateFromDer(der);
        if (!x) {
            if (error) *error = "unreadable DER certificate";
            return nullptr;
        }
        impl->anchors.push_back(std::move(x));
    }
    return std::shared_ptr<const TrustStore>(new TrustStore(std::move(impl)));
}

size_t TrustStore::size() const {
    return impl_->anchors.size();
}

std::vector<DerBytes> TrustStore::derCertificates() const {
    std::vector<DerBytes> out;
    for (const auto& cert : impl_->anchors) {
        // The first call, with no output, only measures the length; the second writes into a
        // buffer of that size. A certificate that cannot be encoded is skipped, so the list can be
        // shorter than size().
        int len = openSsl().i2d_X509(cert.get(), nullptr);
        if (len <= 0) continue;
        DerBytes der(static_cast<size_t>(len));
        unsigned char* p = der.data();
        openSsl().i2d_X509(cert.get(), &p);
        out.push_back(std::move(der));
    }
    return out;
}

std::vector<std::string> TrustStore::commonNames() const {
    std::vector<std::string> out;
    for (const auto& cert : impl_->anchors) {
        // Zero-filled so that a subject without a common name, where nothing is written, yields an
        // empty string.
        char buf[256] = {0};
        openSsl().X509_NAME_get_text_by_NID(openSsl().X509_get_subject_name(cert.get()),
                                            NID_commonName, buf, sizeof buf);
        out.emplace_back(buf);
    }
    return out;
}

TrustEvaluation TrustStore::evaluate(const std::vector<DerBytes>& chain, const std::string& host,
                                     std::optional<std::time_t> at) const {
    TrustEvaluation out;
    // An empty store leaves status at 0 with result Invalid. An empty or unreadable chain sets
    // status to -1, and a failure to set up the store or context sets it to -2.
    if (impl_->anchors.empty()) {
        out.result = TrustResult::Invalid;
        out.reason = "no pinned certificates";
        return out;
    }
    if (chain.empty()) {
        out.status = -1;
        out.result = TrustResult::Invalid;
        out.reason = "empty chain";
        return out;
    }
    X509Ptr leaf = certificateFromDer(chain.front());
    STACK_OF(X509)* intermediates =
        reinterpret_cast<STACK_OF(X509)*>(openSsl().OPENSSL_sk_new_null());
    // The stack is released with OPENSSL_sk_free, which frees none of its entries, so held owns
    // each intermediate until evaluate returns.
    std::vector<X509Ptr> held;
    bool readable = leaf != nullptr && intermediates != nullptr;
    for (size_t i = 1; readable && i < chain.size(); ++i) {
        X509Ptr x = certificateFromDer(chain[i]);
        if (!x) {
            readable = false;
            break;
        }
        openSsl().OPENSSL_sk_push(ossl_check_X509_sk_type(intermediates), x.get());
        held.push_back(std::move(x));
    }
    if (!readable) {
        openSsl().OPENSSL_sk_free(ossl_check_X509_sk_type(intermediates));
        out.status = -1;
        out.result = TrustResult::Invalid;
        out.reason = "unreadable certificate in chain";
        return out;
    }
    X509_STORE* store = impl_->makeStore();
    X509_STORE_CTX* ctx = openSsl().X509_STORE_CTX_new();
    if (store == nullptr || ctx == nullptr ||
        openSsl().X509_STORE_CTX_init(ctx, store, leaf.get(), intermediates) != 1) {
        openSsl().X509_STORE_CTX_free(ctx);
        openSsl().X509_STORE_free(store);
        openSsl().OPENSSL_sk_free(ossl_check_X509_sk_type(intermediates));
        out.status = -2;
        out.result = TrustResult::FatalTrustFailure;
        out.reason = "cannot set anchors";
        return out;
    }
    // The server purpose, the optional fixed time and the IP or name match on the leaf must all be
    // set on ctx's parameters before X509_verify_cert runs.
    X509_VERIFY_PARAM* param = openSsl().X509_STORE_CTX_get0_param(ctx);
    openSsl().X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (at) openSsl().X509_VERIFY_PARAM_set_time(param, *at);
    if (isIpAddress(host)) {
        openSsl().X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        openSsl().X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    int ok = openSsl().X509_verify_cert(ctx);
    if (ok == 1) {
        out.result = TrustResult::Proceed;
    } else {
        out.result = TrustResult::FatalTrustFailure;
        // The reason is the text for the error code OpenSSL recorded on ctx during verification.
        out.reason =
            openSsl().X509_verify_cert_error_string(openSsl().X509_STORE_CTX_get_error(ctx));
    }
    openSsl().X509_STORE_CTX_free(ctx);
    openSsl().X509_STORE_free(store);
    openSsl().OPENSSL_sk_free(ossl_check_X509_sk_type(intermediates));
    return out;
}

bool TrustStore::installIntoSslContext(void* sslCtx) const {
    if (sslCtx == nullptr) return false;
    X509_STORE* store = impl_->makeStore();
    if (store == nullptr) return false;
    // SSL_CTX takes ownership of the store; the system roots libcurl loaded go with the old one.
    openSsl().SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
    return true;
}

}  // namespace platform
