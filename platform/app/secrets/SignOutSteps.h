#pragma once
// The application's sign-out, step by step, over a secret store and its sign-in owner: what the
// window's thread does at once (begin()), the listing that makes it last (list(), on a worker of
// its own) and the removals from the keyring (remove(), on another), which run side by side: the
// removals never wait for the listing, and a listing that failed is never a reason to remove
// less. A sign-out is safe once each account it signed out is either seen gone from the keyring
// or listed on disk (the list's file, or the runtime folder's list where that file cannot take
// it); SignOutSafety says when, and the window shows the sign-in sheet then.
//
// MRLockSmithKeychain carries these steps out for the application; a test drives them directly
// with a scripted store (SecretStore), a list whose file writes fail or take long
// (SecretStoreLeftBehind::useFiles()) and its own threads.
//
// Holds no secret. Shares the store it is given, which must outlive it.
// Thread: begin() on the window's thread; list() and remove() each on a thread that may wait
// (the disk, the keyring and its prompt), side by side; SignOutSafety any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/app/secrets/SecretStore.h"

namespace platform {

// What a sign-out left, and why.
struct SignOutResult {
    enum class Cause {
        None,
        Locked,       // the keyring stayed locked: its unlock prompt was dismissed
        NotAnswered,  // the keyring, or its unlock prompt, did not answer in time
        Failed,       // the keyring could not remove them
        NotSeen,      // this run could not see the keyring: what it holds is unknown
        // The keyring failed to unlock (rather than its prompt being dismissed).
        UnlockFailed,
        // Removed, but the keyring did not answer, or failed, the check that they went.
        NotChecked,
        CheckFailed,
        // Its unlock prompt was not answered in time, and stays open until the person closes
        // it.
        PromptNotAnswered,
        // Its unlock prompt is open and not answered yet: what the sign-out waits on is a
        // person (told while it waits, never its answer).
        PromptOpen,
        // A dialog of the keyring's own about them, raised by this run's write, may still be
        // open: not deleted while the person may answer it.
        RequestOpen,
        // The keyring keeps the items locked until this program is allowed to use them (its
        // access request, KeePassXC's), and that request was turned down.
        AccessRefused,
        // Another instance began writing them after the sign-out began (a sign-in there), and
        // that write was not seen kept: not deleted, since what it writes is that sign-in's.
        WrittenElsewhere,
        // The same items, whose request the person turned down at this run's start: the keyring
        // kept that answer and turned this sign-out's request down without a window.
        AccessRefusedAtStart,
    };
    bool removed = true;  // nothing of the accounts is left in the keyring
    bool listed = true;   // what is left is on a left-behind list: no start uses it
    // Not listed because the list cannot be read or trusted: no start uses what the keyring
    // keeps until it is repaired (every account counts as listed meanwhile).
    bool listUnreadable = false;
    // The sign-out's listing was written (in the list's file, or the runtime folder's): false
    // when neither could take it, whatever the removals did.
    bool listWritten = true;
    // Written in the runtime folder's list only (the list's own file could not take it): it
    // keeps starts off until the person's session ends (a log-out, a restart).
    bool listedInRuntimeFolder = false;
    // Not written in the runtime folder's list, which the list's own file's failure would have
    // sent it to, because a start may not look there (one without XDG_RUNTIME_DIR, where the
    // variable names another folder than the session's): the next start may sign in by itself.
    bool runtimeFolderNotFound = false;
    // Why the list's own file could not take the listing (its lock, the disk), when it could not.
    std::string listError;
    Cause cause = Cause::None;
    std::uint64_t mark = 0;  // the sign-out's mark (begin()'s answer)
    // What is left was seen in the keyring; false when it may be there, out of sight (the
    // default collection locked, and a keyring that hides a locked collection's items).
    bool seen = true;
};

// When a sign-out became safe: each of its accounts seen gone from the keyring or listed on
// disk. Shared by the listing and the removal, told once.
class SignOutSafety {
public:
    struct Safe {
        bool listed = false;         // the listing was on disk first (or the only proof)
        bool runtimeFolder = false;  // ... in the runtime folder's list
        bool removed = false;        // every account seen gone from the keyring
    };
    explicit SignOutSafety(std::vector<std::string> accounts);
    // then runs once, on the thread that made the sign-out safe (at once when it is already).
    void whenSafe(std::function<void(const Safe&)> then);
    // The listing's outcome: written (and where), or not.
    void listed(bool written, bool runtimeFolder);
    // account is seen gone from the keyring (or was written since: not the sign-out's).
    void gone(const std::string& account);
    bool safe() const;

private:
    void tellIfSafe(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::set<std::string> waiting_;  // accounts neither gone nor listed
    bool listed_ = false;
    bool runtimeFolder_ = false;
    bool told_ = false;
    std::function<void(const Safe&)> then_;
};

class SignOutSteps {
public:
    using PromptOpen = std::function<void(const SignOutResult& waiting)>;

    explicit SignOutSteps(SecretStore& store) : store_(store) {}

    // The window's step, at once: this run no longer holds the accounts (no request carries
    // them from now on). Answers the sign-out's mark.
    std::uint64_t begin(const std::vector<std::string>& accounts);
    // The accounts the sign-out begun at mark removes: those not written since.
    std::vector<std::string> accountsOf(const std::vector<std::string>& accounts,
                                        std::uint64_t mark) const;
    // Lists the accounts (written and synced), waiting at most bound for the list's lock; where
    // the list's file cannot take them, in the runtime folder's list. Once per sign-out. False
    // when neither could (logged). Tells safety, when given.
    bool list(const std::vector<std::string>& accounts, std::uint64_t mark,
              std::chrono::milliseconds bound, SignOutSafety* safety = nullptr);
    // Removes each account's item, at once, beside the listing (claimed in the list where the
    // listing is written already, else unclaimed); what stays locked, the keyring is asked to
    // unlock by its own prompt (once the listing is done, so that the person is told whether
    // it is listed), and is deleted then. Tells safety of each account seen gone. An account
    // written after mark (a sign-in since) is left as it is. promptOpen, when given, is told
    // (on the store's thread, while the prompt waits) once the keyring's prompt is seen open.
    SignOutResult remove(const std::vector<std::string>& accounts, std::uint64_t mark,
                         const PromptOpen& promptOpen = {}, SignOutSafety* safety = nullptr);

private:
    SecretStore& store_;
};

}  // namespace platform
