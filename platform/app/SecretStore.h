#pragma once
// Secrets kept by the desktop's Secret Service (a keyring daemon), one item per account under one
// service name. The store never falls back to a file: where no Secret Service can keep them
// (none answers, or its default collection is missing or locked), the factory gives a
// MemorySecretStore (with a log line) that keeps the secrets for the running process only; a
// secret the Secret Service refuses later is kept in memory too (FallbackSecretStore).
//
// Thread: main thread (the libsecret calls block on D-Bus). The libsecret store holds no secret
// in memory.

#include <memory>
#include <string>

namespace platform {

class SecretStore {
public:
    enum class Status { Found, Missing, Failed };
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
    // Removes the account's item; true also when there was none.
    virtual bool remove(const std::string& account, std::string* error) = 0;
    // False when what is stored is forgotten as the process ends.
    virtual bool keepsAcrossStarts() const { return true; }
};

// A store over libsecret for items filed under service, or a MemorySecretStore (with a log
// line) when the Secret Service cannot be reached, has no default collection or has it locked.
// Decided by asking the service (a session, the default collection) within
// ORVANE_KEYCHAIN_TIMEOUT_MS, without prompting.
std::shared_ptr<SecretStore> makeSecretStore(const std::string& service);

// The application's store, made on first use for the service ORVANE_KEYCHAIN_SERVICE
// (default "com.mireth.orvane"), shared for the rest of the process.
std::shared_ptr<SecretStore> defaultSecretStore();

}  // namespace platform
