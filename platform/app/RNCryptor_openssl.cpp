/*
 * Builds and opens version 3 password messages: each of the two keys is derived by PBKDF2 from the
 * password and its own salt, the payload goes through AES-256-CBC, and an HMAC-SHA256 over header
 * and ciphertext seals the whole. The random encrypt fills fresh salts and IV and hands them to
 * the material overload, which writes the layout; decrypt checks version, size and HMAC before it
 * derives the encryption key and decrypts.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QtGlobal>
#include <memory>

#include "platform/app/AppLog.h"
#include "platform/app/RNCryptor.h"
#include "platform/os/OpenSslLibrary.h"

namespace platform {
namespace {

constexpr std::uint8_t kVersion = 3;
constexpr std::uint8_t kOptionsPassword = 1;
constexpr int kRounds = 10000;
constexpr int kKeySize = 32;
constexpr int kSaltSize = 8;
constexpr int kIvSize = 16;
constexpr int kHmacSize = 32;
// Version and options bytes, two salts and the IV: 2 + 8 + 8 + 16 = 34 bytes before the
// ciphertext.
constexpr int kHeaderSize = 2 + kSaltSize + kSaltSize + kIvSize;

using Key = std::array<unsigned char, kKeySize>;

const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

std::optional<Key> deriveKey(const QByteArray& password, const unsigned char* salt) {
    Key key{};
    // A failure inside OpenSSL gives nothing rather than a zeroed key, so no caller encrypts or
    // checks with a key that was not derived.
    if (openSsl().PKCS5_PBKDF2_HMAC_SHA1(password.constData(), static_cast<int>(password.size()),
                                         salt, kSaltSize, kRounds, kKeySize, key.data()) != 1) {
        return std::nullopt;
    }
    return key;
}

std::optional<QByteArray> hmacSha256(const Key& key, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A digest of any length other than 32 bytes counts as failure, so exactly 32 bytes are
    // appended or compared.
    if (!openSsl().HMAC(openSsl().EVP_sha256(), key.data(), kKeySize, bytes(data),
                        static_cast<size_t>(data.size()), out, &length) ||
        length != kHmacSize) {
        return std::nullopt;
    }
    return QByteArray(reinterpret_cast<const char*>(out), kHmacSize);
}

using CipherContext =
    std::unique_ptr<EVP_CIPHER_CTX, decltype(OpenSslLibrary::EVP_CIPHER_CTX_free)>;

std::optional<QByteArray> aes256Cbc(bool encrypting, const Key& key, const unsigned char* iv,
                                    const unsigned char* input, int inputLength) {
    // The unique_ptr frees the context on every return path, the early failures included.
    CipherContext context(openSsl().EVP_CIPHER_CTX_new(), openSsl().EVP_CIPHER_CTX_free);
    if (!context || openSsl().EVP_CipherInit_ex(context.get(), openSsl().EVP_aes_256_cbc(), nullptr,
                                                key.data(), iv, encrypting ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // PKCS#7 padding adds at most one 16-byte block (the IV size equals the AES block size), so
    // this buffer is large enough; it is then cut to what was written. Example: 20 plaintext bytes
    // encrypt to 32.
    QByteArray output(inputLength + kIvSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int written = 0;
    int finalWritten = 0;
    if (openSsl().EVP_CipherUpdate(context.get(), out, &written, input, inputLength) != 1 ||
        openSsl().EVP_CipherFinal_ex(context.get(), out + written, &finalWritten) != 1) {
        return std::nullopt;
    }
    output.truncate(written + finalWritten);
    return output;
}

}  // namespace

std::optional<QByteArray> RNCryptor::encrypt(const QByteArray& plaintext,
                                             const QByteArray& password) {
    Material material;
    if (openSsl().RAND_bytes(material.encryptionSalt.data(), kSaltSize) != 1 ||
        openSsl().RAND_bytes(material.hmacSalt.data(), kSaltSize) != 1 ||
        openSsl().RAND_bytes(material.iv.data(), kIvSize) != 1) {
        appLog("RNCryptor: no random bytes for salts and IV");
        return std::nullopt;
    }
    return encrypt(plaintext, password, material);
}

std::optional<QByteArray> RNCryptor::encrypt(const QByteArray& plaintext,
                                             const QByteArray& password, const Material& material) {
    const auto encryptionKey = deriveKey(password, material.encryptionSalt.data());
    const auto hmacKey = deriveKey(password, material.hmacSalt.data());
    if (!encryptionKey || !hmacKey) return std::nullopt;
    const auto ciphertext = aes256Cbc(true, *encryptionKey, material.iv.data(), bytes(plaintext),
                                      static_cast<int>(plaintext.size()));
    if (!ciphertext) return std::nullopt;

    QByteArray message;
    message.reserve(kHeaderSize + ciphertext->size() + kHmacSize);
    message.append(static_cast<char>(kVersion));
    message.append(static_cast<char>(kOptionsPassword));
    message.append(reinterpret_cast<const char*>(material.encryptionSalt.data()), kSaltSize);
    message.append(reinterpret_cast<const char*>(material.hmacSalt.data()), kSaltSize);
    message.append(reinterpret_cast<const char*>(material.iv.data()), kIvSize);
    message.append(*ciphertext);
    // The HMAC covers everything appended so far, header included, so it is computed after the
    // ciphertext and before it is itself appended.
    const auto hmac = hmacSha256(*hmacKey, message);
    if (!hmac) return std::nullopt;
    message.append(*hmac);
    return message;
}

std::optional<QByteArray> RNCryptor::decrypt(const QByteArray& message,
                                             const QByteArray& password) {
    // The ciphertext is at least one padded block.
    if (message.size() < kHeaderSize + kIvSize + kHmacSize) return std::nullopt;
    if (static_cast<std::uint8_t>(message[0]) != kVersion ||
        static_cast<std::uint8_t>(message[1]) != kOptionsPassword) {
        return std::nullopt;
    }
    const unsigned char* data = bytes(message);
    const unsigned char* encryptionSalt = data + 2;
    const unsigned char* hmacSalt = encryptionSalt + kSaltSize;
    const unsigned char* iv = hmacSalt + kSaltSize;
    // Example: a 98-byte message holds 98 - 34 - 32 = 32 bytes of ciphertext, two blocks; a length
    // that is not a multiple of 16 is refused next.
    const int ciphertextLength = static_cast<int>(message.size()) - kHeaderSize - kHmacSize;
    if (ciphertextLength % kIvSize != 0) return std::nullopt;

    const auto hmacKey = deriveKey(password, hmacSalt);
    if (!hmacKey) return std::nullopt;
    const QByteArray signedPart = message.left(message.size() - kHmacSize);
    const auto expected = hmacSha256(*hmacKey, signedPart);
    // Compared in constant time and before any decryption, so a wrong password or an altered byte
    // fails here and the ciphertext is never decrypted.
    if (!expected ||
        openSsl().CRYPTO_memcmp(expected->constData(), message.constData() + signedPart.size(),
                                kHmacSize) != 0) {
        return std::nullopt;
    }
    // Derived only once the HMAC has matched, so a rejected message costs one 10,000-round
    // derivation, not two.
    const auto encryptionKey = deriveKey(password, encryptionSalt);
    if (!encryptionKey) return std::nullopt;
    return aes256Cbc(false, *encryptionKey, iv, data + kHeaderSize, ciphertextLength);
}

}  // namespace platform
