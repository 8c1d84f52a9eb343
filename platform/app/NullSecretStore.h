#pragma once
// The secret store of a machine without a Secret Service: holds nothing, refuses every write.
// Thread: any.

#include "platform/app/SecretStore.h"

namespace platform {

class NullSecretStore final : public SecretStore {
public:
    explicit NullSecretStore(std::string reason);

    Lookup lookup(const std::string& account) override;
    bool store(const std::string& account, const std::string& secret, std::string* error) override;
    bool remove(const std::string& account, std::string* error) override;

private:
    std::string reason_;
};

}  // namespace platform
