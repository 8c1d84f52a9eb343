#pragma once
// Opens the credentials that the application sends encrypted (RNCryptor format, Base64) with
// the configured encryption password. A social token opens to the account e-mail followed by
// "-" and the pepper word.
//
// Thread: any.

#include <string>

#include "ServiceApi.h"

namespace service {

ServiceApi::Decryptor makeCredentialDecryptor(const std::string& encryptionPassword);

}  // namespace service
