/*
 * Builds the decryptor ServiceApi uses. The lambda holds its own copy of the password,
 * Base64-decodes the sealed text strictly, then opens it with RNCryptor, giving nothing if either
 * step fails.
 */
#include "CredentialDecryptor.h"

#include <QByteArray>

#include "platform/app/RNCryptor.h"

namespace service {

ServiceApi::Decryptor makeCredentialDecryptor(const std::string& encryptionPassword) {
    const QByteArray password = QByteArray::fromStdString(encryptionPassword);
    return [password](const std::string& sealed) -> std::optional<std::string> {
        // AbortOnBase64DecodingErrors makes any stray character fail the decode instead of being
        // skipped.
        const auto decoded = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(sealed), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        const auto clear = platform::RNCryptor::decrypt(*decoded, password);
        if (!clear) return std::nullopt;
        return clear->toStdString();
    };
}

}  // namespace service
