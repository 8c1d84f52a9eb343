/*
 * Holds the SecretStore defaults for stores that write at once and cannot be locked. held() is
 * derived from lookup(), and storeThen() reports its outcome right after store(). A sign-out's
 * removal rests on writtenSince() and remove(). The numbering, forget, unlock and finish defaults
 * do nothing or answer Done or true.
 */
#include "platform/app/secrets/SecretStore.h"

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
    // Only a failed lookup passes its error on. Found and Missing leave error as it was.
    if (error) *error = found.error;
    return Held::Unknown;
}

bool SecretStore::storeThen(const std::string& account, const std::string& secret,
                            std::string* error, std::function<void(WriteOutcome)> kept) {
    if (!store(account, secret, error)) return false;
    // Written at once: no sign-out can have begun while it was under way.
    const WriteOutcome outcome =
        credentials().writeAnswered(account, writeMark() + 1, keepsAcrossStarts());
    // kept may be empty. The write answers true either way.
    if (kept) kept(outcome);
    return true;
}

bool SecretStore::storeUnlessAbandoned(const std::string& account, const std::string& secret,
                                       std::string* error, const std::function<bool()>&) {
    return store(account, secret, error);
}

bool SecretStore::writtenSince(const std::string&, std::uint64_t) const {
    return false;
}

void SecretStore::forget(const std::string&) {}

SecretStore::Removal SecretStore::removeUnlessWrittenSince(const std::string& account,
                                                           std::uint64_t mark, std::string* error) {
    // With the base writtenSince() always false, this is just remove() turned into Done or Failed.
    if (writtenSince(account, mark)) return Removal::Superseded;
    return remove(account, error) ? Removal::Done : Removal::Failed;
}

bool SecretStore::finish(std::chrono::milliseconds) {
    return true;
}

SecretStore::Unlocked SecretStore::unlock(const std::vector<std::string>&, std::string*) {
    return Unlocked::Done;
}

SecretStore::Unlocked SecretStore::unlockWatchingPrompt(const std::vector<std::string>& accounts,
                                                        std::string* error,
                                                        const std::function<void()>&) {
    return unlock(accounts, error);
}

// Readable and Locked both count as something left behind. Hidden counts as Unknown, like a store
// that could not be asked.
SignInCredentials::Left SecretStore::leftOf(Held held) {
    switch (held) {
        case Held::Nothing:
            return SignInCredentials::Left::Nothing;
        case Held::Readable:
        case Held::Locked:
            return SignInCredentials::Left::Something;
        case Held::Unknown:
        case Held::Hidden:
            break;
    }
    return SignInCredentials::Left::Unknown;
}

}  // namespace platform
