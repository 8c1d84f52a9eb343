/*
 * Answers a Diffie-Hellman secret-exchange offer. It reads the peer's public value from the
 * offer's "public=" line and makes a key pair of its own in the same named group. From the two it
 * derives a shared value, and HKDF with SHA-256 turns that into a 16-byte AES-128-CBC key. The
 * secret is sealed under that key with a fresh random IV. The reply carries our public value, the
 * sealed secret and the IV, each in base64. Any failure along the way yields nullopt instead of a
 * reply.
 */
#include "tests/support/SecretExchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <sstream>
#include <vector>

namespace testsupport {
namespace {

using Bytes = std::vector<unsigned char>;

// Lets unique_ptr call an OpenSSL free function as its deleter, so every early return below frees
// what was already made.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// A non-const array because the OSSL_PARAM constructors take a char* buffer.
char kGroup[] = "modp_1536";
// The group's width in bytes (192); shared values are checked against it.
constexpr size_t kGroupBytes = 1536 / 8;

// Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
// writes; 5 bytes give 4*((5+2)/3)+1 = 9, and the string is cut back to the 8 it reports.
std::string base64(const Bytes& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return text;
}

std::optional<Bytes> unbase64(const std::string& text) {
    // Three bytes per started group of four characters; a negative length from EVP_DecodeBlock
    // means the text was not base64.
    Bytes bytes(3 * ((text.size() + 3) / 4));
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    size_t size = static_cast<size_t>(length);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    bytes.resize(size);
    return bytes;
}

// Builds a public-only DH key in the named group from a big-endian value; any failed step answers
// nullptr.
Key peerKey(const Bytes& publicValue) {
    Number value(BN_bin2bn(publicValue.data(), static_cast<int>(publicValue.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> build(
        OSSL_PARAM_BLD_new());
    if (!value || !build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, value.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(build.get()));
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Key(key);
}

// A key pair of our own and the value it shares with peer, or nothing on failure.
std::optional<std::pair<Bytes, Bytes>> agree(EVP_PKEY* peer) {
    // Each call generates a new key pair, so repeated calls give different shared values.
    KeyContext generate(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    OSSL_PARAM group[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
                          OSSL_PARAM_construct_end()};
    EVP_PKEY* made = nullptr;
    if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
        EVP_PKEY_CTX_set_params(generate.get(), group) != 1 ||
        EVP_PKEY_generate(generate.get(), &made) != 1)
        return std::nullopt;
    // Owning made here frees it on every path below.
    const Key own(made);
    KeyContext derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    size_t length = 0;
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), peer) != 1 ||
        EVP_PKEY_derive(derive.get(), nullptr, &length) != 1)
        return std::nullopt;
    Bytes shared(length);
    if (EVP_PKEY_derive(derive.get(), shared.data(), &length) != 1) return std::nullopt;
    // The derive may write fewer bytes than it first reported, so the vector is cut to what was
    // written.
    shared.resize(length);
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(own.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) return std::nullopt;
    const Number publicValue(raw);
    // BN_num_bytes drops leading zero bytes, so our public value goes out at its minimal
    // big-endian length.
    Bytes ownPublic(static_cast<size_t>(BN_num_bytes(publicValue.get())));
    BN_bn2bin(publicValue.get(), ownPublic.data());
    return std::pair{std::move(ownPublic), std::move(shared)};
}

}  // namespace

std::optional<std::string> answerSecretExchange(const std::string& offer,
                                                const std::string& secret) {
    std::optional<Bytes> offered;
    std::istringstream lines(offer);
    for (std::string line; std::getline(lines, line);) {
        // Other lines are ignored, and a later "public=" line replaces an earlier one.
        if (line.rfind("public=", 0) == 0) offered = unbase64(line.substr(7));
    }
    if (!offered || offered->empty()) return std::nullopt;
    const Key peer = peerKey(*offered);
    if (!peer) return std::nullopt;

    // A shared value with leading zero bytes may be written out with or without them; a key
    // pair whose shared value fills the group's width leaves no doubt.
    std::optional<std::pair<Bytes, Bytes>> agreed;
    // Up to 64 fresh key pairs; a failure inside agree ends the whole answer at once instead of
    // retrying.
    for (int attempt = 0; attempt < 64; ++attempt) {
        agreed = agree(peer.get());
        if (!agreed) return std::nullopt;
        if (agreed->second.size() == kGroupBytes) break;
    }
    // All 64 shared values came out short, so the answer is refused.
    if (agreed->second.size() != kGroupBytes) return std::nullopt;

    std::array<unsigned char, 16> key{};
    std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>> hkdf(
        EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>> kdf(
        hkdf ? EVP_KDF_CTX_new(hkdf.get()) : nullptr);
    char digest[] = "SHA256";
    // Only the digest and the shared value are given, so no salt or info enters the derivation.
    const OSSL_PARAM kdfParams[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, agreed->second.data(),
                                          agreed->second.size()),
        OSSL_PARAM_construct_end()};
    if (!kdf || EVP_KDF_derive(kdf.get(), key.data(), key.size(), kdfParams) != 1)
        return std::nullopt;

    Bytes iv(16);
    // A fresh random IV for each answer.
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> cipher(
        EVP_CIPHER_CTX_new());
    // CBC padding adds at most one 16-byte block, so 32 spare bytes are more than enough.
    Bytes sealed(secret.size() + 32);
    int written = 0;
    int last = 0;
    if (!cipher ||
        EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(cipher.get(), sealed.data(), &written,
                          reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), sealed.data() + written, &last) != 1)
        return std::nullopt;
    // A 20-byte secret, for example, is padded and sealed to 32 bytes.
    sealed.resize(static_cast<size_t>(written + last));
    // The lines follow in a fixed order (public, secret, iv), each ending in a newline.
    return "[sx-aes-1]\npublic=" + base64(agreed->first) + "\nsecret=" + base64(sealed) +
           "\niv=" + base64(iv) + "\n";
}

}  // namespace testsupport
