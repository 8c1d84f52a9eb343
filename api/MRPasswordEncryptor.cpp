/*
 * Encrypts credentials with RNCryptor under a password read from an environment setting with a
 * built-in fallback, and returns the cipher as Base64 text. The social variant first appends a
 * hyphen and a pepper word to the token; the password variant encrypts the text as it is.
 */
#include "api/MRPasswordEncryptor.h"

#include <QtGlobal>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/RNCryptor.h"

namespace {

QString encryptToBase64(const QString& text) {
    const auto cipher = platform::RNCryptor::encrypt(
        text.toUtf8(), MRPasswordEncryptor::encryptionPassword().toUtf8());
    // A failed encryption is logged and yields an empty string, which callers receive in place of
    // a cipher.
    if (!cipher) {
        platform::appLog("Could not encrypt a credential");
        return {};
    }
    return QString::fromLatin1(cipher->toBase64());
}

}  // namespace

// For example, token "abc" is encrypted as "abc-" followed by the pepper.
QString MRPasswordEncryptor::encryptPasswordWithForsocial(const QString& token) {
    return encryptToBase64(token + QLatin1Char('-') + socialTokenPepper());
}

QString MRPasswordEncryptor::encryptPasswordWithForvantrel(const QString& password) {
    return encryptToBase64(password);
}

QString MRPasswordEncryptor::encryptionPassword() {
    return platform::environmentSetting("ORVANE_CREDENTIAL_ENCRYPTION_PASSWORD",
                                        QStringLiteral("Verbena-lantrosk"));
}

QString MRPasswordEncryptor::socialTokenPepper() {
    return platform::environmentSetting("ORVANE_SOCIAL_TOKEN_PEPPER", QStringLiteral("TorMelva"));
}
