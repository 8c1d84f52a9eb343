/*
 * Checks the password-based encryptor against fixed known answers, then checks that encryption
 * without given material draws new salts and IV each call and still round-trips. Last, it checks
 * that decryption refuses a wrong password, altered bytes and malformed messages. The cut and
 * flipped bytes assume a 34-byte header (version byte, options byte, two 8-byte salts, 16-byte IV)
 * before the ciphertext and a 32-byte HMAC at the end.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstring>

#include "platform/app/RNCryptor.h"

namespace {

using platform::RNCryptor;

QByteArray hex(const char* text) {
    QByteArray compact(text);
    // Spaces only group the hex digits for reading, so they are dropped before decoding: "0301 00"
    // becomes the three bytes 03 01 00.
    compact.replace(' ', "");
    return QByteArray::fromHex(compact);
}

template <size_t N>
std::array<std::uint8_t, N> bytesOf(const char* text) {
    const QByteArray data = hex(text);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(static_cast<size_t>(data.size()), N);
    // Copying at most N bytes keeps a vector of the wrong length from writing past the array; the
    // EXPECT above already fails the test, and any missing bytes stay zero.
    std::memcpy(out.data(), data.constData(), std::min(N, static_cast<size_t>(data.size())));
    return out;
}

// Fixed salts and IV make encryption deterministic, so the expected message can be compared byte
// for byte; every field except title and password is hex.
struct Vector {
    const char* title;
    const char* password;
    const char* encryptionSalt;
    const char* hmacSalt;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
};

// Published known answers of the version 3 password format.
const Vector kVectors[] = {
    {"empty plaintext", "a", "0000000000000000", "0000000000000000",
     "00000000000000000000000000000000", "",
     "03010000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 0000b303 9be31cd7 "
     "ece5e754 f5c8da17 00366631 3ae8a89d dcf8e3cb 41fdc130 b2329dbe 07d6f4d3 2c34e050 c8bd7e93 "
     "3b12"},
    {"one byte", "thepassword", "0001020304050607", "0102030405060708",
     "02030405060708090a0b0c0d0e0f0001", "01",
     "03010001 02030405 06070102 03040506 07080203 04050607 08090a0b 0c0d0e0f 0001a1f8 730e0bf4 "
     "80eb7b70 f690abf2 1e029514 164ad3c4 74a51b30 c7eaa1ca 545b7de3 de5b010a cbad0a9a 13857df6 "
     "96a8"},
    {"exactly one block", "thepassword", "0102030405060700", "0203040506070801",
     "030405060708090a0b0c0d0e0f000102", "0123456789abcdef",
     "03010102 03040506 07000203 04050607 08010304 05060708 090a0b0c 0d0e0f00 01020e43 7fe80930 "
     "9c03fd53 a475131e 9a1978b8 eaef576f 60adb8ce 2320849b a32d7429 00438ba8 97d22210 c76c35c8 "
     "49df"},
    {"more than one block", "thepassword", "0203040506070001", "0304050607080102",
     "0405060708090a0b0c0d0e0f00010203", "0123456789abcdef 01234567",
     "03010203 04050607 00010304 05060708 01020405 06070809 0a0b0c0d 0e0f0001 0203e01b bda5df2c "
     "a8adace3 8f6c588d 291e03f9 51b78d34 17bc2816 581dc6b7 67f1a2e5 7597512b 18e1638f 21235fa5 "
     "928c"},
    {"multibyte password", "\xe4\xb8\xad\xe6\x96\x87\xe5\xaf\x86\xe7\xa0\x81", "0304050607000102",
     "0405060708010203", "05060708090a0b0c0d0e0f0001020304", "23456789abcdef 0123456701",
     "03010304 05060700 01020405 06070801 02030506 0708090a 0b0c0d0e 0f000102 03048a9e 08bdec1c "
     "4bfe13e8 1fb85f00 9ab3ddb9 1387e809 c4ad86d9 e8a60145 57716657 bd317d4b b6a76446 15b3de40 "
     "2341"},
};

TEST(RNCryptorTest, KnownAnswersEncryptAndDecrypt) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.title);
        RNCryptor::Material material;
        material.encryptionSalt = bytesOf<8>(v.encryptionSalt);
        material.hmacSalt = bytesOf<8>(v.hmacSalt);
        material.iv = bytesOf<16>(v.iv);
        const auto encrypted = RNCryptor::encrypt(hex(v.plaintext), v.password, material);
        ASSERT_TRUE(encrypted);
        // Comparing hex strings makes a mismatch readable in the failure output.
        EXPECT_EQ(encrypted->toHex(), hex(v.ciphertext).toHex());
        // Only the password is passed, so decryption must take the salts and IV from the message's
        // own header.
        const auto decrypted = RNCryptor::decrypt(hex(v.ciphertext), v.password);
        ASSERT_TRUE(decrypted);
        EXPECT_EQ(decrypted->toHex(), hex(v.plaintext).toHex());
    }
}

TEST(RNCryptorTest, FreshSaltsAndIvEachTimeAndRoundTrips) {
    const QByteArray plaintext("s3cret-p\xc3\xa1ssword");
    const auto first = RNCryptor::encrypt(plaintext, "Verbena-lantrosk");
    const auto second = RNCryptor::encrypt(plaintext, "Verbena-lantrosk");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Bytes 2 to 33 hold the two salts and the IV; equal ranges in two messages would mean they
    // were not drawn fresh.
    EXPECT_EQ(first->mid(2, 32) == second->mid(2, 32), false);
    EXPECT_EQ(*RNCryptor::decrypt(*first, "Verbena-lantrosk"), plaintext);
    EXPECT_EQ(*RNCryptor::decrypt(*second, "Verbena-lantrosk"), plaintext);
}

TEST(RNCryptorTest, RefusesWrongPasswordTamperingAndMalformedMessages) {
    const QByteArray good = *RNCryptor::encrypt("payload that spans two blocks!!!!", "pw");
    QByteArray flippedCipher = good;
    // Byte 40 lies past the 34-byte header, inside the ciphertext, so the message still parses and
    // only the integrity check can refuse it.
    flippedCipher[40] = static_cast<char>(flippedCipher[40] ^ 0x01);
    QByteArray flippedHmac = good;
    // Flipping the top bit of the last byte alters the HMAC itself.
    flippedHmac[good.size() - 1] = static_cast<char>(flippedHmac[good.size() - 1] ^ 0x80);
    QByteArray otherVersion = good;
    // Byte 0 holds the format version and byte 1 the options; a changed value in either alone must
    // make decryption fail.
    otherVersion[0] = 2;
    QByteArray keyBased = good;
    keyBased[1] = 0;

    // "pW" differs from "pw" only in letter case, so decryption must treat the password as exact
    // bytes.
    struct Case {
        const char* name;
        QByteArray message;
        QByteArray password;
    } cases[] = {
        {"wrong password", good, "pW"},
        {"ciphertext changed", flippedCipher, "pw"},
        {"hmac changed", flippedHmac, "pw"},
        {"other version", otherVersion, "pw"},
        {"key-based options", keyBased, "pw"},
        {"cut short", good.left(good.size() - 1), "pw"},
        {"header only", good.left(34), "pw"},
        {"empty", QByteArray(), "pw"},
        {"ciphertext not whole blocks", good.left(50) + good.right(32), "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case, however it is malformed, must give an empty result rather than any
        // plaintext.
        EXPECT_FALSE(RNCryptor::decrypt(c.message, c.password));
    }
}

}  // namespace
