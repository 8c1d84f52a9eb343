#pragma once
// A lasting secret store (the Secret Service) with the process's memory behind it. A secret the
// lasting store refuses to keep (a collection locked or gone since the start, a write turned
// down) is kept in memory for the rest of the run instead, so the signed-in session still has
// its token; from then on keepsAcrossStarts() is false, so the application can tell the user
// once, and later writes go to memory only (one log line, no prompt for every write).
//
// What this run wrote is kept in memory too, and answers a lookup the keyring cannot (it was
// locked while the user is signed in, by a time-out or another program): the session keeps its
// token. While the keyring answers, its answer holds, so every store object sees the same items.
//
// Owns the memory copy; shares the lasting store it is given. Thread: any (the memory side has
// its own lock; the lasting store is called as its own header allows).

#include <atomic>
#include <memory>

#include "platform/app/MemorySecretStore.h"
#include "platform/app/SecretStore.h"

namespace platform {

class FallbackSecretStore final : public SecretStore {
public:
    explicit FallbackSecretStore(std::shared_ptr<SecretStore> lasting);

    Lookup lookup(const std::string& account) override;
    // True when the lasting store or, after its refusal, memory keeps the secret.
    bool store(const std::string& account, const std::string& secret, std::string* error) override;
    // Removes the memory copy and the lasting item; false when the lasting store failed.
    bool remove(const std::string& account, std::string* error) override;
    // The lasting store's answers: what stays of an account once removed is in the keyring.
    Held held(const std::string& account, std::string* error) override;
    bool unlock(const std::vector<std::string>& accounts, std::string* error) override;
    bool keepsAcrossStarts() const override;

private:
    std::shared_ptr<SecretStore> lasting_;
    MemorySecretStore memory_;
    std::atomic<bool> refused_{false};
};

}  // namespace platform
