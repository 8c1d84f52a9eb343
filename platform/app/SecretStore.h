#pragma once
// Secrets kept by the desktop's Secret Service (a keyring daemon), one item per account under one
// service name. The store never falls back to a file: where no Secret Service can keep them
// (none answers, or its default collection is missing or locked), the factory gives a
// MemorySecretStore (with a log line) that keeps the secrets for the running process only; a
// secret the Secret Service refuses later is kept in memory too (FallbackSecretStore).
//
// A locked keyring answers a lookup as if it had nothing and a removal as if it had removed
// the item; held() sees what it keeps locked, and unlock() asks it (with its own prompt) to open
// it, so a sign-out can remove what it holds or know that something stayed behind.
//
// Thread: any thread that may block on D-Bus (the libsecret calls do). The libsecret store holds
// no secret in memory.

#include <memory>
#include <string>
#include <vector>

namespace platform {

class SecretStore {
public:
    enum class Status { Found, Missing, Failed };
    // What the store still keeps of an account's item.
    enum class Held {
        Nothing,
        Readable,  // a lookup finds it
        Locked,    // kept, but out of sight until the keyring is unlocked
        Unknown,   // the store could not be asked
    };
    struct Lookup {
        Status status = Status::Missing;
        std::string secret;  // set when Found
        std::string error;   // set when Failed
    };

    virtual ~SecretStore() = default;

    virtual Lookup lookup(const std::string& account) = 0;
    // Creates the account's item or replaces its secret. False (and error set) when it failed.
    virtual bool store(const std::string& account, const std::string& secret,
                       std::string* error) = 0;
    // Removes the account's item; true also when there was none. A locked item may stay without
    // an error: held() tells.
    virtual bool remove(const std::string& account, std::string* error) = 0;
    // What is kept of the account's item, locked items included. Here from lookup(), for stores
    // that cannot be locked.
    virtual Held held(const std::string& account, std::string* error);
    // Asks the keyring to unlock what it keeps locked of accounts, by its own prompt to the
    // person. True when nothing of theirs stays locked; false (and error set) when the person
    // refused, nobody could be asked, or the prompt was not answered in time. Here true: nothing
    // of these stores is ever locked.
    virtual bool unlock(const std::vector<std::string>& accounts, std::string* error);
    // False when what is stored is forgotten as the process ends.
    virtual bool keepsAcrossStarts() const { return true; }
};

// A store over libsecret for items filed under service, or a MemorySecretStore (with a log
// line) when the Secret Service cannot be reached, has no default collection or has it locked.
// Decided by asking the service (a session, the default collection) within
// ORVANE_KEYCHAIN_TIMEOUT_MS, without prompting. The libsecret store's removals and searches are
// bounded by the same time; its unlock prompt waits for the person up to
// ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS and is then withdrawn.
std::shared_ptr<SecretStore> makeSecretStore(const std::string& service);

// The application's store, made on first use for the service ORVANE_KEYCHAIN_SERVICE
// (default "com.mireth.orvane"), shared for the rest of the process.
std::shared_ptr<SecretStore> defaultSecretStore();

}  // namespace platform
