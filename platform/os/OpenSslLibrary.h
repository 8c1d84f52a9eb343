// OpenSSL (libssl and the libcrypto it brings), opened with dlopen the first time a digest, a
// certificate check, a credential's encryption or a web transfer needs it rather than linked
// into the executable: libcrypto alone holds some twenty thousand relocations that the dynamic
// loader would otherwise apply, page by page, on every start before the window can paint, and
// nothing of the start-up uses it.
//
// The library is set up, on load, to stay at exit (OPENSSL_INIT_NO_ATEXIT): transfers may still
// run on a worker while the process exits, and OpenSSL must not tear itself down under them. A
// process that links OpenSSL itself (the tools, the tests) is told so before main() by the curl
// transport, as OpenSSL may be initialised there before anything is loaded.
//
// Any thread: the first caller loads the library, the others wait for it. The table is never
// unloaded.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform {

// Each member is the function of the same name.
struct OpenSslLibrary {
    decltype(&::SHA1) SHA1;
    decltype(&::OPENSSL_init_crypto) OPENSSL_init_crypto;
    decltype(&::ERR_get_error) ERR_get_error;
    decltype(&::ERR_clear_error) ERR_clear_error;
    decltype(&::ERR_error_string_n) ERR_error_string_n;
    decltype(&::X509_free) X509_free;
    decltype(&::d2i_X509) d2i_X509;
    decltype(&::i2d_X509) i2d_X509;
    decltype(&::a2i_IPADDRESS) a2i_IPADDRESS;
    decltype(&::ASN1_OCTET_STRING_free) ASN1_OCTET_STRING_free;
    decltype(&::X509_get_subject_name) X509_get_subject_name;
    decltype(&::X509_NAME_get_text_by_NID) X509_NAME_get_text_by_NID;
    decltype(&::X509_STORE_new) X509_STORE_new;
    decltype(&::X509_STORE_add_cert) X509_STORE_add_cert;
    decltype(&::X509_STORE_free) X509_STORE_free;
    decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
    decltype(&::BIO_free) BIO_free;
    decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
    decltype(&::OPENSSL_sk_new_null) OPENSSL_sk_new_null;
    decltype(&::OPENSSL_sk_push) OPENSSL_sk_push;
    decltype(&::OPENSSL_sk_free) OPENSSL_sk_free;
    decltype(&::X509_STORE_CTX_new) X509_STORE_CTX_new;
    decltype(&::X509_STORE_CTX_init) X509_STORE_CTX_init;
    decltype(&::X509_STORE_CTX_free) X509_STORE_CTX_free;
    decltype(&::X509_STORE_CTX_get0_param) X509_STORE_CTX_get0_param;
    decltype(&::X509_STORE_CTX_get_error) X509_STORE_CTX_get_error;
    decltype(&::X509_VERIFY_PARAM_set_purpose) X509_VERIFY_PARAM_set_purpose;
    decltype(&::X509_VERIFY_PARAM_set_time) X509_VERIFY_PARAM_set_time;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
    decltype(&::X509_VERIFY_PARAM_set1_host) X509_VERIFY_PARAM_set1_host;
    decltype(&::X509_verify_cert) X509_verify_cert;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
    decltype(&::PKCS5_PBKDF2_HMAC_SHA1) PKCS5_PBKDF2_HMAC_SHA1;
    decltype(&::HMAC) HMAC;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_aes_256_cbc) EVP_aes_256_cbc;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
    decltype(&::EVP_CipherInit_ex) EVP_CipherInit_ex;
    decltype(&::EVP_CipherUpdate) EVP_CipherUpdate;
    decltype(&::EVP_CipherFinal_ex) EVP_CipherFinal_ex;
    decltype(&::RAND_bytes) RAND_bytes;
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp;
    decltype(&::SSL_CTX_set_cert_store) SSL_CTX_set_cert_store;
};

// The loaded and set-up library. OpenSSL is a dependency of the package like any linked
// library: on a machine where it cannot be opened, or lacks one of these functions, the process
// stops with one line on standard error, as the dynamic loader would have refused to start it.
const OpenSslLibrary& openSsl();

// Whether the library is already mapped into the process, loaded by anyone.
bool openSslLoaded();

}  // namespace platform
