/*
 * Opens libssl with dlopen, looks up every function of the shared table in it and initialises
 * libcrypto once, stopping the process when any step fails. openSsl() runs load() through a
 * function-local static, which C++ initialises once while concurrent callers block until it ends;
 * openSslLoaded() only asks the dynamic loader and never loads anything.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os/OpenSslLibrary.h"

namespace platform {

namespace {

// libssl names libcrypto: one handle reaches both.
constexpr const char* kLibrary = "libssl.so.3";

// Stores the looked-up address in the table member and names it on standard error when it is
// absent; the caller's && chain stops at the first absent name, so only that one is reported.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) std::fprintf(stderr, "OpenSSL lacks %s\n", name);
    return function != nullptr;
}

const OpenSslLibrary& load() {
    // RTLD_NOW binds the library's own symbols now, so one it lacks fails here rather than at a
    // later call; RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded afterwards.
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "OpenSSL cannot be opened (%s)\n", dlerror());
        std::abort();
    }
    // The table has static storage so the returned reference outlives load(); load() runs once,
    // through openSsl(), so the table is filled only once. The handle is never closed.
    static OpenSslLibrary openssl{};
    const bool complete =
        resolve(library, "SHA1", openssl.SHA1) &&
        resolve(library, "OPENSSL_init_crypto", openssl.OPENSSL_init_crypto) &&
        resolve(library, "ERR_get_error", openssl.ERR_get_error) &&
        resolve(library, "ERR_clear_error", openssl.ERR_clear_error) &&
        resolve(library, "ERR_error_string_n", openssl.ERR_error_string_n) &&
        resolve(library, "X509_free", openssl.X509_free) &&
        resolve(library, "d2i_X509", openssl.d2i_X509) &&
        resolve(library, "i2d_X509", openssl.i2d_X509) &&
        resolve(library, "a2i_IPADDRESS", openssl.a2i_IPADDRESS) &&
        resolve(library, "ASN1_OCTET_STRING_free", openssl.ASN1_OCTET_STRING_free) &&
        resolve(library, "X509_get_subject_name", openssl.X509_get_subject_name) &&
        resolve(library, "X509_NAME_get_text_by_NID", openssl.X509_NAME_get_text_by_NID) &&
        resolve(library, "X509_STORE_new", openssl.X509_STORE_new) &&
        resolve(library, "X509_STORE_add_cert", openssl.X509_STORE_add_cert) &&
        resolve(library, "X509_STORE_free", openssl.X509_STORE_free) &&
        resolve(library, "BIO_new_mem_buf", openssl.BIO_new_mem_buf) &&
        resolve(library, "BIO_free", openssl.BIO_free) &&
        resolve(library, "PEM_read_bio_X509", openssl.PEM_read_bio_X509) &&
        resolve(library, "OPENSSL_sk_new_null", openssl.OPENSSL_sk_new_null) &&
        resolve(library, "OPENSSL_sk_push", openssl.OPENSSL_sk_push) &&
        resolve(library, "OPENSSL_sk_free", openssl.OPENSSL_sk_free) &&
        resolve(library, "X509_STORE_CTX_new", openssl.X509_STORE_CTX_new) &&
        resolve(library, "X509_STORE_CTX_init", openssl.X509_STORE_CTX_init) &&
        resolve(library, "X509_STORE_CTX_free", openssl.X509_STORE_CTX_free) &&
        resolve(library, "X509_STORE_CTX_get0_param", openssl.X509_STORE_CTX_get0_param) &&
        resolve(library, "X509_STORE_CTX_get_error", openssl.X509_STORE_CTX_get_error) &&
        resolve(library, "X509_VERIFY_PARAM_set_purpose", openssl.X509_VERIFY_PARAM_set_purpose) &&
        resolve(library, "X509_VERIFY_PARAM_set_time", openssl.X509_VERIFY_PARAM_set_time) &&
        resolve(library, "X509_VERIFY_PARAM_set1_ip_asc", openssl.X509_VERIFY_PARAM_set1_ip_asc) &&
        resolve(library, "X509_VERIFY_PARAM_set1_host", openssl.X509_VERIFY_PARAM_set1_host) &&
        resolve(library, "X509_verify_cert", openssl.X509_verify_cert) &&
        resolve(library, "X509_verify_cert_error_string", openssl.X509_verify_cert_error_string) &&
        resolve(library, "PKCS5_PBKDF2_HMAC_SHA1", openssl.PKCS5_PBKDF2_HMAC_SHA1) &&
        resolve(library, "HMAC", openssl.HMAC) &&
        resolve(library, "EVP_sha256", openssl.EVP_sha256) &&
        resolve(library, "EVP_aes_256_cbc", openssl.EVP_aes_256_cbc) &&
        resolve(library, "EVP_CIPHER_CTX_new", openssl.EVP_CIPHER_CTX_new) &&
        resolve(library, "EVP_CIPHER_CTX_free", openssl.EVP_CIPHER_CTX_free) &&
        resolve(library, "EVP_CipherInit_ex", openssl.EVP_CipherInit_ex) &&
        resolve(library, "EVP_CipherUpdate", openssl.EVP_CipherUpdate) &&
        resolve(library, "EVP_CipherFinal_ex", openssl.EVP_CipherFinal_ex) &&
        resolve(library, "RAND_bytes", openssl.RAND_bytes) &&
        resolve(library, "CRYPTO_memcmp", openssl.CRYPTO_memcmp) &&
        resolve(library, "SSL_CTX_set_cert_store", openssl.SSL_CTX_set_cert_store);
    // A partly filled table is never returned: an absent function ends the process after its name
    // was printed.
    if (!complete) std::abort();
    // Before anything of the process can initialise it without the flag (see the header).
    openssl.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return openssl;
}

}  // namespace

const OpenSslLibrary& openSsl() {
    static const OpenSslLibrary& library = load();
    return library;
}

bool openSslLoaded() {
    // RTLD_NOLOAD yields a handle only when the library is already in the process. Asking for
    // libcrypto covers both load(), since libssl brings it in, and a process that links libcrypto
    // itself.
    void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) dlclose(library);  // drops the reference NOLOAD took
    return library != nullptr;
}

}  // namespace platform
