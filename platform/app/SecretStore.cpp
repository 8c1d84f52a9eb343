/*
 * Supplies the default held() and unlock() for stores that cannot lock: held follows lookup, and
 * unlock answers true.
 */
#include "platform/app/SecretStore.h"

namespace platform {

SecretStore::Held SecretStore::held(const std::string& account, std::string* error) {
    Lookup found = lookup(account);
    switch (found.status) {
        case Status::Found:
            return Held::Readable;
        case Status::Missing:
            return Held::Nothing;
        case Status::Failed:
            break;
    }
    // A failed lookup passes its message on when the caller asked for one.
    if (error) *error = found.error;
    return Held::Unknown;
}

bool SecretStore::unlock(const std::vector<std::string>&, std::string*) {
    return true;
}

}  // namespace platform
