/*
 * Keeps the secrets in one map behind one mutex, and numbers every store and forget from a single
 * counter. That numbering is what lets writeMark(), writtenSince() and removeUnlessWrittenSince()
 * tell a sign-out's removal apart from a write made after it began. A secret is wiped as it is
 * replaced, erased, or destroyed with the store.
 */
#include "platform/app/secrets/MemorySecretStore.h"

#include "platform/app/AppLog.h"
#include "platform/app/SecretWipe.h"

namespace platform {

namespace {
// Only Locked, NotAnswered and Failed have a sight of their own. Every other reason, Kept
// included, starts the sign-in state as NoService.
SignInCredentials::Sight sightOf(SecretStore::NotKept why) {
    switch (why) {
        case SecretStore::NotKept::Locked:
            return SignInCredentials::Sight::Locked;
        case SecretStore::NotKept::NotAnswered:
            return SignInCredentials::Sight::NotAnswered;
        case SecretStore::NotKept::Failed:
            return SignInCredentials::Sight::Failed;
        case SecretStore::NotKept::Kept:
        case SecretStore::NotKept::NoService:
        case SecretStore::NotKept::Refused:
        case SecretStore::NotKept::DialogNotAnswered:
        case SecretStore::NotKept::ListNotWritten:
        case SecretStore::NotKept::ListUnreadable:
        case SecretStore::NotKept::SignedOutElsewhere:
            break;
    }
    return SignInCredentials::Sight::NoService;
}
}  // namespace

MemorySecretStore::MemorySecretStore(const std::string& reason, NotKept why)
    : SecretStore(sightOf(why)), why_(why) {
    appLog(
        "No usable Secret Service ({}): credentials are kept in memory until the application "
        "quits",
        reason.c_str());
}

SecretStore::Lookup MemorySecretStore::lookup(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = items_.find(account);
    if (it == items_.end()) return {Status::Missing, {}, {}};
    // Nothing is read from a keyring, so every item found was written by this run and thisRun is
    // true.
    return {Status::Found, it->second, {}, true};
}

bool MemorySecretStore::store(const std::string& account, const std::string& secret, std::string*) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] makes an empty entry for a new account. Wiping it first clears the old secret
    // before it is overwritten.
    std::string& kept = items_[account];
    wipeSecret(kept);
    kept = secret;
    // The counter is bumped before use, so the first write gets 1. For example, with writeMark()
    // at 3, the next store is numbered 4, and writtenSince(account, 3) is then true.
    changed_[account] = ++count_;
    return true;
}

bool MemorySecretStore::remove(const std::string& account, std::string*) {
    forget(account);
    return true;
}

SecretStore::Held MemorySecretStore::held(const std::string& account, std::string* error) {
    // This run's copy is gone or not; the keyring's items are out of its sight.
    if (error) {
        *error = lookup(account).status == Status::Found
                     ? "this run still holds it"
                     : "this run could not see the keyring, which may still hold it";
    }
    return Held::Unknown;
}

std::uint64_t MemorySecretStore::writeMark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool MemorySecretStore::writtenSince(const std::string& account, std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = changed_.find(account);
    return it != changed_.end() && it->second > mark;
}

void MemorySecretStore::forget(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLocked(account);
    // The forget is numbered even when nothing was held. A removal with mark 5 after a forget
    // numbered 6 therefore answers Superseded.
    changed_[account] = ++count_;
}

void MemorySecretStore::eraseLocked(const std::string& account) {
    const auto it = items_.find(account);
    if (it == items_.end()) return;
    wipeSecret(it->second);
    items_.erase(it);
}

MemorySecretStore::~MemorySecretStore() {
    for (auto& [account, secret] : items_) wipeSecret(secret);
}

SecretStore::Removal MemorySecretStore::removeUnlessWrittenSince(const std::string& account,
                                                                 std::uint64_t mark, std::string*) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = changed_.find(account);
    // The check and the erase happen under the same lock, so no store can land between them. This
    // removal is not numbered, and it answers Done even when nothing was held.
    if (it != changed_.end() && it->second > mark) return Removal::Superseded;
    eraseLocked(account);
    return Removal::Done;
}

}  // namespace platform
