/*
 * Keeps secrets in a map keyed by account behind one mutex; each call locks, reads or changes the
 * map and returns, and no call reports failure.
 */
#include "platform/app/MemorySecretStore.h"

#include "platform/app/AppLog.h"

namespace platform {

MemorySecretStore::MemorySecretStore(const std::string& reason) {
    appLog(
        "No usable Secret Service ({}): credentials are kept in memory until the application "
        "quits",
        reason.c_str());
}

SecretStore::Lookup MemorySecretStore::lookup(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = items_.find(account);
    if (it == items_.end()) return {Status::Missing, {}, {}};
    return {Status::Found, it->second, {}};
}

bool MemorySecretStore::store(const std::string& account, const std::string& secret, std::string*) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites any earlier secret of the account; the error pointer is never written because
    // storing cannot fail.
    items_[account] = secret;
    return true;
}

bool MemorySecretStore::remove(const std::string& account, std::string*) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing an absent account does nothing and still reports success.
    items_.erase(account);
    return true;
}

}  // namespace platform
