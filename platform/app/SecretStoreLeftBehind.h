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
// Each entry is the record of one listing: the account and when it was listed (its stamp,
// microseconds since the epoch, later than every other stamp in the file), one a line as
// "<account>\t<stamp>". Listing an account again gives it a new stamp. A change that removes or
// unlists what an earlier read found is decided under the file's lock against the entry the file
// holds then (unlistIf()): a sign-out by another instance since that read has made a new entry,
// and is left alone. Entries without a stamp (a list of an older version) read as listed, with
// stamp 0.
//
// Owns its copy of the list, read from the file on first use and again at each change; what it
// answers from that copy never waits on the file's lock (another instance may hold it).
// Thread: any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    // cut short, and counts as unreadable; so does one cut inside the first (or to 0 bytes).
    static constexpr char kHeader[] = "# orvane keychain left-behind list";
    static constexpr char kEnd[] = "# end";
    // How long a change waits for another process to let go of the file's lock, by default.
    static constexpr std::chrono::milliseconds kLockBound{2000};

    // When an entry was listed: microseconds since the epoch; 0 for an entry of an older list.
    using Stamp = std::uint64_t;
    using Entries = std::map<std::string, Stamp>;

    explicit SecretStoreLeftBehind(std::string path);
    virtual ~SecretStoreLeftBehind() = default;
    SecretStoreLeftBehind(const SecretStoreLeftBehind&) = delete;
    SecretStoreLeftBehind& operator=(const SecretStoreLeftBehind&) = delete;

    const std::string& path() const { return path_; }
    // True for a listed account, and for every account while the file cannot be read. From the
    // copy in memory (read once, without the lock): never waits on another process.
    bool contains(const std::string& account);
    // The listed accounts (none while the file cannot be read).
    std::set<std::string> accounts();
    // The listed entries as last read (none while the file cannot be read). Virtual for a test
    // that holds a start's clean-up between its read and its change.
    virtual Entries entries();
    // False while the file can be read and trusted.
    bool unreadable();
    // Lists accounts anew, each with a fresh stamp (listed gets them). False (and error set) when
    // the file could not be written, or read to merge into; the list in memory holds the
    // accounts even then, for the rest of the run. Waits at most bound for the file's lock.
    // Virtual for a test that holds a change back (what another thread does meanwhile).
    virtual bool add(const std::vector<std::string>& accounts, std::string* error,
                     Entries* listed = nullptr, std::chrono::milliseconds bound = kLockBound);
    // Unlists account, whatever its stamp. With step, step runs first under the file's lock,
    // told whether the file lists account then, and the account is unlisted only when it
    // answers true (a write to the keyring made in the same step: no other instance's change
    // comes between). step is not run when the lock or the file could not be had (false).
    using Step = std::function<bool(bool listed)>;
    virtual bool remove(const std::string& account, std::string* error, const Step& step = {});
    // Unlists account only while its entry is still the one stamped stamp; with step, step runs
    // under the lock first (only then) and the account is unlisted only when it answers true.
    // True when it was unlisted.
    bool unlistIf(const std::string& account, Stamp stamp, std::string* error,
                  const std::function<bool()>& step = {},
                  std::chrono::milliseconds bound = kLockBound);

private:
    struct Read {
        Entries entries;
        std::string error;  // set when the file could not be read
    };
    static Read readFile(const std::string& path);
    static Read readFileIn(int folder, const std::string& name);
    void load();
    // Reads the file under its lock and applies change to what it says, writing it back when
    // change answers true; change is not run when the lock or the file could not be had (false,
    // and wanted, when given, is what this run keeps in memory instead). Without create, a
    // folder that is not there is an empty list, and is not made.
    bool change(const std::function<bool(Entries&)>& change, std::chrono::milliseconds bound,
                std::string* error, const std::function<void(Entries&)>& wanted = {},
                bool create = true);

    const std::string path_;
    // One change at a time from this process (each takes the file's lock too).
    std::mutex fileMutex_;
    // The copy in memory; never held while the file is read or written.
    std::mutex mutex_;
    std::optional<Entries> entries_;  // read on first use
    bool unreadable_ = false;         // the last read failed: fail closed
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
