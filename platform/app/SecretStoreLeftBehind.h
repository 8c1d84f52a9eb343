#pragma once
// The accounts whose keyring items a sign-out could not remove (the keyring stayed locked and
// was not unlocked, or failed): their names only, never a secret, one a line in a file of their
// own, so that later starts do not use what stayed behind. An account leaves the list when a
// later removal is confirmed or a new item that the keyring keeps replaces it.
//
// The file is $XDG_STATE_HOME/orvane/<service>.keychain-left-behind (~/.local/state when the
// variable is unset or relative), 0600 in a directory made 0700, replaced by a whole new file
// (temporary file, then rename) on each change; no file means an empty list.
//
// Owns its copy of the list, read from the file on first use. Thread: any (one lock).

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class SecretStoreLeftBehind {
public:
    explicit SecretStoreLeftBehind(std::string path);

    const std::string& path() const { return path_; }
    bool contains(const std::string& account);
    // False (and error set) when the file could not be written; the list in memory holds the
    // accounts even then, for the rest of the run.
    bool add(const std::vector<std::string>& accounts, std::string* error);
    bool remove(const std::string& account, std::string* error);

private:
    std::set<std::string>& accountsLocked();  // mutex_ held
    bool writeLocked(std::string* error);     // mutex_ held

    const std::string path_;
    std::mutex mutex_;
    std::optional<std::set<std::string>> accounts_;  // read on first use
};

// The file's path for the Secret Service items of service (ORVANE_KEYCHAIN_SERVICE), as the
// environment says now.
std::string secretStoreLeftBehindPath(const std::string& service);

// The application's list, for defaultSecretStore()'s service, made on first use.
std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreLeftBehind();

}  // namespace platform
