#include "platform/app/secrets/SecretWipe.h"

#include <string.h>

namespace platform {

void wipeSecret(void* bytes, std::size_t size) {
    if (bytes != nullptr && size != 0) ::explicit_bzero(bytes, size);
}

void wipeSecret(std::string& secret) {
    // Grown to its capacity, which never reallocates, so that every byte it owns is in range.
    secret.resize(secret.capacity());
    wipeSecret(secret.data(), secret.size());
    secret.clear();
}

std::shared_ptr<const std::string> sharedSecret(const std::string& secret) {
    return std::shared_ptr<const std::string>(new std::string(secret), [](const std::string* copy) {
        auto* owned = const_cast<std::string*>(copy);
        wipeSecret(*owned);
        delete owned;
    });
}

}  // namespace platform
