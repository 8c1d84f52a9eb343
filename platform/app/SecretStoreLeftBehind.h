#pragma once
// The accounts whose keyring items a sign-out could not remove (the keyring stayed locked and
// was not unlocked, or failed), or may not have removed yet: their names only, never a secret,
// one a line in a file of their own, so that later starts do not use what stayed behind. A
// sign-out lists its accounts before it removes anything; an account leaves the list when a
// later removal is confirmed or a new item that the keyring keeps replaces it.
//
// The file is $XDG_STATE_HOME/orvane/<service>.keychain-left-behind (~/.local/state when the
// variable is unset or relative), 0600 in a directory made 0700; no file means an empty list.
// It fails closed: a file that cannot be read (not a regular file, a symbolic link, larger than
// kMaxBytes, a read error), or a folder that cannot be trusted (a link, another user's, or one
// that others may write to: they could empty the list), lists every account, with one log
// line; a change is then not written. The file is opened without blocking (a FIFO in its place
// does not hold the caller) and without following links. Each change is merged into the file
// as it is then, under an exclusive lock (flock) on <file>.lock beside it, and written whole to
// a temporary file renamed over it, the folder synced after (an empty list unlinks the file),
// so two running instances lose neither's entries and a power cut loses no change made; a read
// that fails while merging makes the list unreadable too, and temporary files a writer that ended
// part way left beside it are removed under the lock.
//
// Owns its copy of the list, read from the file on first use and again at each change.
// Thread: any (one lock).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class SecretStoreLeftBehind {
public:
    static constexpr size_t kMaxBytes = 64 * 1024;
    // The file's first and last lines: a file that begins with the first and lacks the last was
    // cut short, and counts as unreadable.
    static constexpr char kHeader[] = "# orvane keychain left-behind list";
    static constexpr char kEnd[] = "# end";

    explicit SecretStoreLeftBehind(std::string path);
    virtual ~SecretStoreLeftBehind() = default;
    SecretStoreLeftBehind(const SecretStoreLeftBehind&) = delete;
    SecretStoreLeftBehind& operator=(const SecretStoreLeftBehind&) = delete;

    const std::string& path() const { return path_; }
    // True for a listed account, and for every account while the file cannot be read.
    bool contains(const std::string& account);
    // The listed accounts (none while the file cannot be read).
    std::set<std::string> accounts();
    // False (and error set) when the file could not be written, or read to merge into; the list
    // in memory holds the accounts even then, for the rest of the run.
    // Virtual for a test that holds a change back (what another thread does meanwhile).
    virtual bool add(const std::vector<std::string>& accounts, std::string* error);
    virtual bool remove(const std::string& account, std::string* error);

private:
    struct Read {
        std::set<std::string> accounts;
        std::string error;  // set when the file could not be read
    };
    static Read readFile(const std::string& path);
    static Read readFileIn(int folder, const std::string& name);
    void loadLocked();  // mutex_ held
    // Reads the file under its lock, applies change to it and writes it back.
    bool mergeLocked(const std::function<bool(std::set<std::string>&)>& change,
                     std::string* error);  // mutex_ held

    const std::string path_;
    std::mutex mutex_;
    std::optional<std::set<std::string>> accounts_;  // read on first use
    bool unreadable_ = false;                        // the last read failed: fail closed
};

// The file's path for the Secret Service items of service (ORVANE_KEYCHAIN_SERVICE), as the
// environment says now.
std::string secretStoreLeftBehindPath(const std::string& service);
// The folder of the application's list, as the environment says now (for what a person is
// told to repair).
std::string secretStoreLeftBehindFolder();

// The application's list, for defaultSecretStore()'s service, made on first use.
std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreLeftBehind();

}  // namespace platform
