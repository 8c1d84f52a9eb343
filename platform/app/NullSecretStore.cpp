/*
 * Answers every lookup as missing, fails every store with the reason given at construction, and
 * reports each remove as done, since nothing was kept.
 */
#include "platform/app/NullSecretStore.h"

#include <QtGlobal>

#include "platform/app/AppLog.h"

namespace platform {

NullSecretStore::NullSecretStore(std::string reason) : reason_(std::move(reason)) {
    appLog("No Secret Service ({}): credentials will not be kept", reason_.c_str());
}

SecretStore::Lookup NullSecretStore::lookup(const std::string&) {
    return {Status::Missing, {}, {}};
}

bool NullSecretStore::store(const std::string&, const std::string&, std::string* error) {
    // The error pointer may be null; the reason is only copied out when one is given.
    if (error) *error = "no Secret Service: " + reason_;
    return false;
}

bool NullSecretStore::remove(const std::string&, std::string*) {
    return true;  // nothing was ever stored
}

}  // namespace platform
