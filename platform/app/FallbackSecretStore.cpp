/*
 * Routes secrets between a shared lasting store and an in-memory copy. Writes go to both while the
 * lasting store accepts them, and to memory only after its first refusal, which refused_ records.
 * Lookups ask memory first once refused. Otherwise they fall back to memory only when the lasting
 * store has nothing. Removal clears both; held and unlock go to the lasting store alone.
 */
#include "platform/app/FallbackSecretStore.h"

#include "platform/app/AppLog.h"

namespace platform {

FallbackSecretStore::FallbackSecretStore(std::shared_ptr<SecretStore> lasting)
    : lasting_(std::move(lasting)), memory_(MemorySecretStore::Quiet{}) {}

SecretStore::Lookup FallbackSecretStore::lookup(const std::string& account) {
    // After a refusal, later writes reach memory only, so the keyring may still hold an older
    // secret for the account.
    if (refused_.load()) {
        Lookup kept = memory_.lookup(account);
        if (kept.status == Status::Found) return kept;
    }
    Lookup found = lasting_->lookup(account);
    if (found.status == Status::Found) return found;
    // A locked keyring answers as if it had nothing: what this run wrote still holds.
    Lookup kept = memory_.lookup(account);
    // When neither store has it, the lasting store's answer is returned, so its own status reaches
    // the caller.
    return kept.status == Status::Found ? kept : found;
}

bool FallbackSecretStore::store(const std::string& account, const std::string& secret,
                                std::string* error) {
    if (!refused_.load()) {
        std::string why;
        if (lasting_->store(account, secret, &why)) return memory_.store(account, secret, error);
        // Only the first refusal is logged: every later write of the run stays in memory.
        if (!refused_.exchange(true)) {
            appLog(
                "The Secret Service refused to keep {} ({}): credentials are kept in memory "
                "until the application quits",
                account.c_str(), why.c_str());
        }
    }
    return memory_.store(account, secret, error);
}

bool FallbackSecretStore::remove(const std::string& account, std::string* error) {
    // The memory result is ignored; success depends on the lasting store alone.
    memory_.remove(account, nullptr);
    return lasting_->remove(account, error);
}

SecretStore::Held FallbackSecretStore::held(const std::string& account, std::string* error) {
    return lasting_->held(account, error);
}

bool FallbackSecretStore::unlock(const std::vector<std::string>& accounts, std::string* error) {
    return lasting_->unlock(accounts, error);
}

bool FallbackSecretStore::keepsAcrossStarts() const {
    return !refused_.load() && lasting_->keepsAcrossStarts();
}

}  // namespace platform
