#pragma once
// A secret store held in memory, shared by the objects a test creates, with switches that make
// lookups, writes or removals fail the way a locked or vanished keyring would.

#include <map>
#include <string>
#include <vector>

#include "platform/app/SecretStore.h"

namespace testsupport {

class InMemorySecretStore final : public platform::SecretStore {
public:
    Lookup lookup(const std::string& account) override {
        calls.push_back("lookup " + account);
        if (failLookups) return {Status::Failed, {}, "keyring locked"};
        const auto it = items.find(account);
        if (it == items.end()) return {Status::Missing, {}, {}};
        return {Status::Found, it->second, {}};
    }
    bool store(const std::string& account, const std::string& secret, std::string* error) override {
        calls.push_back("store " + account);
        if (failWrites) {
            if (error) *error = "keyring locked";
            return false;
        }
        items[account] = secret;
        return true;
    }
    bool remove(const std::string& account, std::string* error) override {
        calls.push_back("remove " + account);
        if (failRemovals) {
            if (error) *error = "keyring locked";
            return false;
        }
        items.erase(account);
        return true;
    }

    std::map<std::string, std::string> items;
    std::vector<std::string> calls;
    bool failLookups = false;
    bool failWrites = false;
    bool failRemovals = false;
};

}  // namespace testsupport
