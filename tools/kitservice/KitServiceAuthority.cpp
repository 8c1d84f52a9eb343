#include "KitServiceAuthority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kitservice {

namespace {

// Years are counted as 365 days.
constexpr long kRootLifetimeSeconds = 10L * 365 * 24 * 3600;
constexpr long kServerLifetimeSeconds = 2L * 365 * 24 * 3600;
// A certificate that would lapse during a run is made again before the run.
constexpr long kRenewalMarginSeconds = 24L * 3600;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A missing or unreadable file gives an empty string, which fails to parse in reusable and so
// leads to new certificates.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Cert certificateFromPem(const std::string& pem) {
    // The memory BIO reads pem in place, so pem must outlive bio, as it does within this function.
    // Only the first certificate is read: for the chain file that is the server certificate,
    // written first.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key keyFromPem(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string pemOf(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
    // before bio is freed at return.
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // Null cipher and password arguments: the key is written unencrypted and relies on the file's
    // 0600 mode.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// Written under a temporary name in the same directory (mkstemp makes it 0600), flushed and
// renamed over the target, so a run cut short leaves either the old file or the new one.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    std::string temporary = path + ".XXXXXX";
    // mkstemp replaces the X's in place, so temporary afterwards holds the real name used by
    // rename and unlink.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw std::runtime_error("cannot create a file beside " + path);
    // The final mode is set before any content reaches the file.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t written = 0;
    // Loops over partial writes; a return of 0 or -1 counts as failure.
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close is evaluated before ok so the descriptor is closed even after a failed write or fsync.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

Key makeKey() {
    // Any failure leaves key null and throws.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Giving issuer and subject lets "hash" derive the subject key identifier from the
    // certificate's key and "keyid:always" copy the issuer's; the issuer must therefore already
    // carry its subject key identifier.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error(std::string("bad extension ") + value);
    // Appended at the end (-1); X509_add_ext stores a copy, so the original is freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Serial numbers are random so that a root made again never repeats an issuer and serial pair a
// client may have cached.
Cert makeCertificate(EVP_PKEY* subjectKey, const char* commonName, long lifetimeSeconds) {
    Cert cert(X509_new());
    // Version 2 is X.509 v3, the value being zero-based.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER* serial = X509_get_serialNumber(cert.get());
    BIGNUM* number = BN_new();
    // 63 random bits with no forced top bit keep the serial positive and below 2^63.
    BN_rand(number, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(number, serial);
    BN_free(number);
    // Valid from one hour back, so a client whose clock runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetimeSeconds);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("Orvane kit service stand-in"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

// Whether the files of an earlier run still make a usable identity.
bool reusable(const std::string& rootPem, const std::string& chainPem, const std::string& keyPem) {
    // The root is never checked against its own key and ca.key is not read; reuse signs nothing
    // new.
    const Cert root = certificateFromPem(rootPem);
    const Cert leaf = certificateFromPem(chainPem);
    const Key key = keyFromPem(keyPem);
    if (!root || !leaf || !key) return false;
    Key rootPublic(X509_get_pubkey(root.get()));
    if (!rootPublic || X509_verify(leaf.get(), rootPublic.get()) != 1) return false;
    if (X509_check_private_key(leaf.get(), key.get()) != 1) return false;
    // X509_cmp_time is positive when the certificate's end lies after the given time, here now
    // plus the margin.
    const std::time_t soon = std::time(nullptr) + kRenewalMarginSeconds;
    std::time_t at = soon;
    return X509_cmp_time(X509_get0_notAfter(leaf.get()), &at) > 0 &&
           X509_cmp_time(X509_get0_notAfter(root.get()), &at) > 0;
}

}  // namespace

ServerCredentials loadOrMakeServerCredentials(const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // chmod runs even when the directory already existed, so its mode is set to 0700 each run.
    if (error || ::chmod(directory.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make the directory " + directory);
    }
    ServerCredentials credentials;
    credentials.rootCertificatePath = directory + "/ca.pem";
    const std::string rootKeyPath = directory + "/ca.key";
    const std::string chainPath = directory + "/server.pem";
    const std::string keyPath = directory + "/server.key";

    const std::string rootPem = readFile(credentials.rootCertificatePath);
    credentials.certificateChainPem = readFile(chainPath);
    credentials.privateKeyPem = readFile(keyPath);
    // On reuse the PEM text read from disk is returned as is, without writing anything.
    if (reusable(rootPem, credentials.certificateChainPem, credentials.privateKeyPem)) {
        return credentials;
    }

    const Key rootKey = makeKey();
    const Cert root =
        makeCertificate(rootKey.get(), "Orvane Kit Service Demo Root", kRootLifetimeSeconds);
    // Self-signed: its issuer is its own subject, and it is signed with its own key below.
    X509_set_issuer_name(root.get(), X509_get_subject_name(root.get()));
    // pathlen:0 lets the root sign end-entity certificates only.
    addExtension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier must come before the authority one, which "keyid:always" takes
    // from the issuer, here the root itself.
    addExtension(root.get(), root.get(), NID_subject_key_identifier, "hash");
    addExtension(root.get(), root.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(root.get(), rootKey.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the root certificate");
    }

    const Key serverKey = makeKey();
    const Cert server = makeCertificate(serverKey.get(), "127.0.0.1", kServerLifetimeSeconds);
    // Extensions below pass the root as issuer, so the authority key identifier copies the root's
    // subject key identifier.
    X509_set_issuer_name(server.get(), X509_get_subject_name(root.get()));
    addExtension(server.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), root.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), root.get(), NID_ext_key_usage, "serverAuth");
    // Clients checking by IP or by localhost both find a matching name here.
    addExtension(server.get(), root.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(server.get(), root.get(), NID_subject_key_identifier, "hash");
    addExtension(server.get(), root.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(server.get(), rootKey.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the server certificate");
    }

    // Server certificate first, root after it, so certificateFromPem on this file returns the
    // leaf.
    credentials.certificateChainPem = pemOf(server.get()) + pemOf(root.get());
    credentials.privateKeyPem = pemOf(serverKey.get());
    // The keys first: a root on disk whose key is missing would be made again next run anyway.
    writeFileAtomically(rootKeyPath, pemOf(rootKey.get()), 0600);
    writeFileAtomically(keyPath, credentials.privateKeyPem, 0600);
    writeFileAtomically(chainPath, credentials.certificateChainPem, 0644);
    writeFileAtomically(credentials.rootCertificatePath, pemOf(root.get()), 0644);
    // Only this path sets madeNow.
    credentials.madeNow = true;
    return credentials;
}

}  // namespace kitservice
