#pragma once
// The secret store of a machine without a Secret Service: keeps the secrets in this process's
// memory, so the running session can sign in, send its token and change its password, and
// forgets them when the process ends (keepsAcrossStarts() is false, so the application can tell
// the user). Nothing is written anywhere else.
//
// Thread: any (one lock around the items).

#include <map>
#include <mutex>

#include "platform/app/SecretStore.h"

namespace platform {

class MemorySecretStore final : public SecretStore {
public:
    // reason: why the Secret Service is not used, for the log line.
    explicit MemorySecretStore(const std::string& reason);
    // Without the line: for a store that logs why it fell back itself.
    struct Quiet {};
    explicit MemorySecretStore(Quiet) {}

    Lookup lookup(const std::string& account) override;
    bool store(const std::string& account, const std::string& secret, std::string* error) override;
    bool remove(const std::string& account, std::string* error) override;
    bool keepsAcrossStarts() const override { return false; }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

}  // namespace platform
