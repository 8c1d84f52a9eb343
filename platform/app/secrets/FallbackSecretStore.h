#pragma once
// A lasting secret store (the Secret Service) with this run's copy in memory in front of it.
//
// What this run read or wrote answers from memory: a lookup never waits on the keyring once the
// account is known (the application's store is made with every item of its service read in one
// bounded step, so none does), and a keyring locked or hung later in the run takes nothing away
// from the session. A write lands in memory at once and goes to the keyring on the store's own
// thread, bounded; so do removals, the look at what the keyring still keeps and its unlock
// prompt, in the order they were asked for. The window's thread hands work over and never waits
// for it.
//
// A secret the lasting store refuses to keep (a collection locked or gone since the start, a
// write turned down) stays in memory for the rest of the run; keepsAcrossStarts() is false then,
// so the application can tell the user, and the sign-in's later writes go to memory only (one
// log line, no prompt for every write). A new sign-in, or the keyring unlocked at its prompt,
// tries the keyring again: credentials() decides.
//
// Every write, and every forget() of a sign-out, is numbered; a sign-out's removal leaves alone
// what was written after it began (removeUnlessWrittenSince).
//
// Owns the memory copy and its thread (a thread of its own, not a shared pool's: its work must
// not wait behind others' at a sign-out or a quit); shares the lasting store it is given.
// Thread: any.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/app/secrets/SecretStore.h"

namespace platform {

class FallbackSecretStore final : public SecretStore {
public:
    // Where the lasting store's work runs: on the store's own thread, in the order asked for,
    // or on the caller's thread at once (a store whose lasting side never waits).
    enum class Work { OwnThread, CallersThread };
    // known: the lasting store's items as read when the store was chosen (account and secret);
    // with it, an account not in it is missing, without asking the lasting store again.
    // sight: what the start could see of the keyring; a store that could not see it writes to
    // memory only, and removes and checks nothing in the keyring, until lookAgain() finds it.
    explicit FallbackSecretStore(
        std::shared_ptr<SecretStore> lasting, Work work = Work::CallersThread,
        std::optional<std::map<std::string, std::string>> known = {},
        SignInCredentials::Sight sight = SignInCredentials::Sight::Keyring);
    ~FallbackSecretStore() override;

    Lookup lookup(const std::string& account) override;
    // True once memory holds the secret; the keyring's outcome goes to storeThen()'s callback.
    bool store(const std::string& account, const std::string& secret, std::string* error) override;
    bool storeThen(const std::string& account, const std::string& secret, std::string* error,
                   std::function<void(WriteOutcome outcome)> kept) override;
    // Removes the memory copy and the lasting item, after the work queued before it; false when
    // the lasting store failed. Waits: not for the window's thread.
    bool remove(const std::string& account, std::string* error) override;
    // The lasting store's answers, after the work queued before them. Wait likewise.
    Held held(const std::string& account, std::string* error) override;
    Unlocked unlock(const std::vector<std::string>& accounts, std::string* error) override;
    Unlocked unlockWatchingPrompt(const std::vector<std::string>& accounts, std::string* error,
                                  const std::function<void()>& promptOpen) override;
    bool keepsAcrossStarts() const override;
    NotKept whyNotKept() const override;
    std::uint64_t writeMark() const override;
    bool writtenSince(const std::string& account, std::uint64_t mark) const override;
    void forget(const std::string& account) override;
    Removal removeUnlessWrittenSince(const std::string& account, std::uint64_t mark,
                                     std::string* error) override;
    bool finish(std::chrono::milliseconds bound) override;
    std::size_t writesWaiting() const override;

    // The memory copy goes at once and the lasting item on the queue (its failure logged);
    // never waits.
    bool removesInBackground() const override { return ownThread_; }
    void removeLater(const std::string& account) override;
    void removeLeftovers() override;
    void lookAgain() override;
    // Queued, never waits; given up as well once a sign-out has forgotten any of accounts.
    void askBeforeWrites(const std::vector<std::string>& accounts,
                         const std::function<bool()>& abandoned) override;
    Unread unreadAtStart() const override;
    // Before the store is shared: items the start read only once the keyring let it (its
    // dialog allowed), known as what the keyring held at the start, and what the start could not
    // read, and why. An account this run has written since is left as written.
    void readIn(std::map<std::string, std::string> items, Unread unread);

private:
    struct Entry {
        std::optional<std::string> secret;  // none: known to be missing
        bool thisRun = false;               // written (or forgotten) by this run
        std::uint64_t changed = 0;          // the number of its last write or forget
    };

    // Runs work after everything queued before it: later, or (wait) before returning.
    void run(std::function<void()> work, bool wait);
    std::uint64_t remember(const std::string& account, std::optional<std::string> secret);
    // Wipes the secret and empties it.
    static void drop(std::optional<std::string>& secret);

    void workLoop();
    // Why the lasting store did not keep a write that failed with error: on the store's thread.
    NotKept whyNotWritten(const std::string& error);

    std::shared_ptr<SecretStore> lasting_;
    const bool ownThread_;

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    bool complete_ = false;  // every lasting item was read in at the start
    Unread unread_;          // what the start could not read
    std::uint64_t count_ = 0;
    std::condition_variable idle_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> queue_;
    int pending_ = 0;                // queued or running work
    std::size_t writesWaiting_ = 0;  // writes queued and not begun
    bool stopping_ = false;
    std::thread::id workerId_;
    std::thread worker_;  // last: it starts once the rest is in place
};

}  // namespace platform
