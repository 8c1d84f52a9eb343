#pragma once
// The secret store of a machine without a usable Secret Service: keeps the secrets in this
// process's memory, so the running session can sign in, send its token and change its password,
// and forgets them when the process ends (keepsAcrossStarts() is false, and whyNotKept() says
// whether the keyring was missing or locked, so the application can tell the user). Nothing is
// written anywhere else. Every write and removal is numbered, so that a sign-out's removal
// leaves alone what a sign-in wrote after it began.
//
// It cannot see the keyring, so it does not know what the keyring holds: held() answers Unknown,
// never Nothing, and a sign-out over it leaves its accounts on the left-behind list (an earlier
// start's sign-in may still be in the keyring, out of this run's sight).
//
// Thread: any (one lock around the items).

#include <map>
#include <mutex>

#include "platform/app/secrets/SecretStore.h"

namespace platform {

class MemorySecretStore final : public SecretStore {
public:
    // reason: why the Secret Service is not used, for the log line.
    explicit MemorySecretStore(const std::string& reason, NotKept why = NotKept::NoService);
    // Without the line: for a store that logs why it fell back itself.
    struct Quiet {};
    explicit MemorySecretStore(Quiet) : SecretStore(SignInCredentials::Sight::NoService) {}
    // What it holds is wiped as it goes.
    ~MemorySecretStore() override;

    Lookup lookup(const std::string& account) override;
    bool store(const std::string& account, const std::string& secret, std::string* error) override;
    bool remove(const std::string& account, std::string* error) override;
    Held held(const std::string& account, std::string* error) override;
    bool keepsAcrossStarts() const override { return false; }
    NotKept whyNotKept() const override { return why_; }
    std::uint64_t writeMark() const override;
    bool writtenSince(const std::string& account, std::uint64_t mark) const override;
    void forget(const std::string& account) override;
    Removal removeUnlessWrittenSince(const std::string& account, std::uint64_t mark,
                                     std::string* error) override;

private:
    void eraseLocked(const std::string& account);  // mutex_ held; the secret wiped

    const NotKept why_ = NotKept::NoService;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    std::map<std::string, std::uint64_t> changed_;  // the number of each account's last change
    std::uint64_t count_ = 0;
};

}  // namespace platform
