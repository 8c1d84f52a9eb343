#pragma once
// The RNCryptor version 3 data format with a password, over OpenSSL:
//   0x03 | 0x01 | encryption salt (8) | HMAC salt (8) | IV (16) | AES-256-CBC ciphertext (PKCS#7)
//   | HMAC-SHA256 (32) of everything before it.
// Both keys are PBKDF2-HMAC-SHA1 of the password's bytes, 10,000 rounds, 32 bytes each.
//
// Thread: any. Holds no state.

#include <QByteArray>
#include <array>
#include <cstdint>
#include <optional>

namespace platform {

class RNCryptor {
public:
    struct Material {
        std::array<std::uint8_t, 8> encryptionSalt{};
        std::array<std::uint8_t, 8> hmacSalt{};
        std::array<std::uint8_t, 16> iv{};
    };

    // Encrypts with fresh random salts and IV. Nothing only when the system has no randomness.
    static std::optional<QByteArray> encrypt(const QByteArray& plaintext,
                                             const QByteArray& password);
    // Encrypts with the given salts and IV (for known answers; never reuse them for real data).
    static std::optional<QByteArray> encrypt(const QByteArray& plaintext,
                                             const QByteArray& password, const Material& material);
    // The plaintext, or nothing when the message is not version 3 with a password, is cut short,
    // fails its HMAC (wrong password or tampered) or does not decrypt.
    static std::optional<QByteArray> decrypt(const QByteArray& message, const QByteArray& password);
};

}  // namespace platform
