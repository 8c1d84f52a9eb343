/*
 * Hashes through the OpenSSL function table and builds version-4 UUIDs from random bytes.
 */
#include <openssl/sha.h>

#include "platform/os/Digest.h"
#include "platform/os/OpenSslLibrary.h"
#include "platform/os/RandomBytes.h"

namespace platform {

std::array<std::uint8_t, 20> sha1(const void* bytes, size_t length) {
    std::array<std::uint8_t, 20> digest{};
    static const unsigned char kEmpty = 0;
    // A null pointer hashes as empty input, giving the SHA-1 of zero bytes.
    openSsl().SHA1(bytes ? static_cast<const unsigned char*>(bytes) : &kEmpty, bytes ? length : 0,
                   digest.data());
    return digest;
}

std::array<std::uint8_t, 16> randomUuidBytes() {
    std::array<std::uint8_t, 16> b{};
    randomBytes(b.data(), b.size());
    // Byte 6 gets 4 in its top nibble (the version), and byte 8 gets 10 in its top two bits (the
    // variant).
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string uuidString(const std::array<std::uint8_t, 16>& bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[36];  // filled on the stack and copied once: every event makes one of these
    size_t at = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 hex digits plus 4
        // dashes fill all 36 chars.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 0x0f];
    }
    return std::string(text, sizeof text);
}

}  // namespace platform
