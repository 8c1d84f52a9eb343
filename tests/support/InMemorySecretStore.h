#pragma once
// A secret store held in memory, shared by the objects a test creates, with switches that make
// lookups, writes or removals fail, and a lock that behaves as a real keyring's (gnome-keyring
// over the Secret Service): while locked, its items stay where they are, lookups answer as if
// there were none, writes are turned down, and a removal removes nothing and reports no error;
// held() still sees the locked items, and unlock() answers as the scripted prompt does.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/secrets/SecretStore.h"

namespace testsupport {

class InMemorySecretStore final : public platform::SecretStore {
public:
    Lookup lookup(const std::string& account) override {
        calls.push_back("lookup " + account);
        if (failLookups) return {Status::Failed, {}, "keyring locked"};
        const auto it = items.find(account);
        if (locked || it == items.end()) return {Status::Missing, {}, {}};
        return {Status::Found, it->second, {}};
    }
    bool store(const std::string& account, const std::string& secret, std::string* error) override {
        calls.push_back("store " + account);
        if (storing) storing(account);
        if (failWrites || locked) {
            // A locked collection asks to be unlocked first; the prompt is dismissed here.
            if (error) *error = locked ? "keyring locked" : writeError;
            return false;
        }
        items[account] = secret;
        return true;
    }
    bool remove(const std::string& account, std::string* error) override {
        calls.push_back("remove " + account);
        if (during) during("remove " + account);
        if (failRemovals) {
            if (error) *error = removalError;
            return false;
        }
        if (!locked) items.erase(account);
        return true;
    }
    Held held(const std::string& account, std::string* error) override {
        if (heldError) {
            if (error) *error = *heldError;
            return Held::Unknown;
        }
        if (items.count(account) == 0) return Held::Nothing;
        return locked ? Held::Locked : Held::Readable;
    }
    Unlocked unlock(const std::vector<std::string>& accounts, std::string* error) override {
        std::string names;
        for (const std::string& account : accounts) names += " " + account;
        calls.push_back("unlock" + names);
        if (during) during("unlock" + names);
        if (!locked) return Unlocked::Done;
        if (unlockAnswer) {
            if (error) *error = unlockError;
            return *unlockAnswer;
        }
        if (unlockPromptAnswered) {
            locked = false;
            return Unlocked::Done;
        }
        if (error) *error = "the unlock prompt was dismissed";
        return Unlocked::Refused;
    }

    // With promptSeenOpen, a locked store's prompt is told open (as a real one is once it has
    // waited a moment), then answered as unlock() says.
    Unlocked unlockWatchingPrompt(const std::vector<std::string>& accounts, std::string* error,
                                  const std::function<void()>& promptOpen) override {
        if (promptSeenOpen && locked && promptOpen) promptOpen();
        return unlock(accounts, error);
    }

    // A sign-in's request for its items: named in calls, then held by asking (given what tells it
    // that it is abandoned), as a person's window holds it.
    void askBeforeWrites(const std::vector<std::string>& accounts,
                         const std::function<bool()>& abandoned) override {
        std::string names;
        for (const std::string& account : accounts) names += " " + account;
        calls.push_back("ask" + names);
        if (asking) asking(abandoned);
    }

    // With answersSee: what the store sees of it when asked again (its lock).
    std::optional<platform::SignInCredentials::Sight> see() override {
        if (!answersSee) return std::nullopt;
        return locked ? platform::SignInCredentials::Sight::Locked
                      : platform::SignInCredentials::Sight::Keyring;
    }

    std::map<std::string, std::string> items;  // locked ones included
    std::vector<std::string> calls;
    bool failLookups = false;
    bool failWrites = false;
    std::string writeError = "keyring locked";  // what a failed write says
    bool answersSee = false;
    bool promptSeenOpen = false;
    bool failRemovals = false;
    std::string removalError = "keyring locked";  // what a failed removal says
    bool locked = false;
    // What the person does at the keyring's unlock prompt.
    bool unlockPromptAnswered = false;
    // Set: how the unlock ends instead (not answered in time, failing).
    std::optional<Unlocked> unlockAnswer;
    std::string unlockError = "the unlock did not happen (scripted)";
    // Set: held() cannot tell (Unknown), with this error.
    std::optional<std::string> heldError;
    // Holds a sign-in's request for its items (see askBeforeWrites()).
    std::function<void(const std::function<bool()>& abandoned)> asking;
    // Runs as a removal or the unlock prompt begins (named as in calls): what happens meanwhile.
    std::function<void(const std::string& call)> during;
    // Runs as a write begins, before it lands: what another instance does meanwhile.
    std::function<void(const std::string& account)> storing;
};

}  // namespace testsupport
