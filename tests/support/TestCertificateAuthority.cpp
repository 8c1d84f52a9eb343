/*
 * Builds a throwaway certificate authority for tests and writes its output as PEM files in a
 * private temporary directory. The constructor makes a self-signed EC P-256 root and writes it to
 * root.pem. Each issueServerIdentity call makes a new key and a leaf signed by that root. It
 * writes the leaf followed by the root to one file, and the leaf's unencrypted key to another. The
 * root key and certificate stay in memory until destruction, which frees them and removes the
 * whole directory.
 */
#include "tests/support/TestCertificateAuthority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

EVP_PKEY* makeKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) throw std::runtime_error("TestCertificateAuthority: key generation failed");
    return key;
}

// The context names both issuer and subject, so that "hash" and "keyid:always" can be worked out
// from the right certificates. A value OpenSSL cannot parse throws.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("TestCertificateAuthority: bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, long serial) {
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means a v3 certificate, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starts an hour in the past, so a slightly skewed clock does not see the certificate as not
    // yet valid. It ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Orvane Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

// When a chained certificate is given, it follows the first one in the same file, giving the
// leaf-then-root order TLS servers expect.
void writePem(const std::string& path, X509* cert, X509* chained = nullptr) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("TestCertificateAuthority: cannot write " + path);
    PEM_write_X509(f, cert);
    if (chained) PEM_write_X509(f, chained);
    std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("TestCertificateAuthority: cannot write " + path);
    // Written without a cipher or passphrase, so a server can load it directly.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable string buffer is
    // passed.
    std::string base = std::filesystem::temp_directory_path() / "orvane-test-ca-XXXXXX";
    if (!mkdtemp(base.data())) throw std::runtime_error("TestCertificateAuthority: mkdtemp");
    directory_ = base;

    EVP_PKEY* key = makeKey();
    X509* cert = makeCertificate(key, commonName, serial_++);
    // The issuer name is the root's own subject, which makes it self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier comes first, because the authority key identifier that follows
    // reads it from the issuer, here the root itself.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    addExtension(cert, cert, NID_authority_key_identifier, "keyid:always");
    X509_sign(cert, key, EVP_sha256());
    rootKey_ = key;
    rootCert_ = cert;
    rootCertificatePath_ = directory_ + "/root.pem";
    writePem(rootCertificatePath_, cert);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(rootKey_));
    X509_free(static_cast<X509*>(rootCert_));
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(directory_, ec);
}

std::string TestCertificateAuthority::rootCertificatePem() const {
    // Rereads the file the constructor wrote rather than encoding the certificate again.
    std::ifstream in(rootCertificatePath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Serials go up from 1, and the root takes serial 1. The first leaf gets serial 2, and serial_
// becomes 3, so its files are server-3.pem and server-3.key.
ServerIdentity TestCertificateAuthority::issueServerIdentity(
    const std::string& name, const std::vector<std::string>& dnsNames,
    const std::vector<std::string>& ipAddresses) {
    auto* root = static_cast<X509*>(rootCert_);
    EVP_PKEY* key = makeKey();
    X509* cert = makeCertificate(key, name, serial_++);
    X509_set_issuer_name(cert, X509_get_subject_name(root));
    std::string san;
    for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    addExtension(cert, root, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, root, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, root, NID_ext_key_usage, "serverAuth");
    // When both lists are empty, no subjectAltName extension is added.
    if (!san.empty()) addExtension(cert, root, NID_subject_alt_name, san);
    addExtension(cert, root, NID_subject_key_identifier, "hash");
    addExtension(cert, root, NID_authority_key_identifier, "keyid:always");
    X509_sign(cert, static_cast<EVP_PKEY*>(rootKey_), EVP_sha256());

    ServerIdentity identity;
    std::string stem = directory_ + "/server-" + std::to_string(serial_);
    identity.certificateChainPath = stem + ".pem";
    identity.privateKeyPath = stem + ".key";
    writePem(identity.certificateChainPath, cert, root);
    writeKey(identity.privateKeyPath, key);
    // Only the leaf and its key are freed here; the root objects stay alive for later issues.
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

}  // namespace testsupport
