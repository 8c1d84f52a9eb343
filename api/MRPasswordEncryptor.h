#pragma once
// Encrypts credentials for the service: the RNCryptor format under the encryption password
// (ORVANE_CREDENTIAL_ENCRYPTION_PASSWORD), as standard Base64 with padding. A social sign-in
// token first gets "-" and the pepper word (ORVANE_SOCIAL_TOKEN_PEPPER) appended.
// Fresh salts and IV each time: two encryptions of one text differ.
//
// Thread: any.

#include <QString>

class MRPasswordEncryptor {
public:
    static QString encryptPasswordWithForsocial(const QString& token);
    static QString encryptPasswordWithForvantrel(const QString& password);

    static QString encryptionPassword();  // default "Verbena-lantrosk"
    static QString socialTokenPepper();   // default "TorMelva"
};
