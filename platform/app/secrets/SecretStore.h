#pragma once
// Secrets kept by the desktop's Secret Service (a keyring daemon), one item per account under one
// service name. The store never falls back to a file: where no Secret Service can keep them
// (none answers, or its default collection is missing or locked), the factory gives a
// MemorySecretStore (with a log line) that keeps the secrets for the running process only; a
// secret the Secret Service refuses later is kept in memory too (FallbackSecretStore).
//
// A locked keyring answers a lookup as if it had nothing and a removal as if it had removed
// the item (the store's remove() answers false then); held() sees what it keeps locked, and
// unlock() asks it (with its own prompt) to open it, so a sign-out can remove what it holds or know
// that something stayed behind. A keyring that keeps single items locked in an open collection
// (until the person allows this program to read them) is asked for them by the start, in one
// dialog, before it reads them; unreadAtStart() says what stayed locked.
//
// Thread: any thread that may block on D-Bus (the libsecret calls do). The libsecret store holds
// no secret in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/secrets/SignInCredentials.h"

namespace platform {

class SecretStore {
public:
    enum class Status { Found, Missing, Failed };
    // What the store still keeps of an account's item.
    enum class Held {
        Nothing,
        Readable,  // a lookup finds it
        Locked,    // kept, but out of sight until the keyring is unlocked
        Unknown,   // the store could not be asked
        // Not seen, but the collection the store writes to is locked, and a Secret Service may
        // leave a locked collection's items out of a search (KeePassXC does): it may be there,
        // out of sight until the keyring is unlocked.
        Hidden,
    };
    struct Lookup {
        Status status = Status::Missing;
        std::string secret;  // set when Found
        std::string error;   // set when Failed
        // Found in what this run itself wrote (not read back from an earlier run's keyring).
        bool thisRun = false;
    };
    // Why what is stored will not outlive the process (the sign-in's owner says it).
    using NotKept = SignInCredentials::NotKept;
    // What an answer of held() left of an account, as the sign-in's owner counts it.
    static SignInCredentials::Left leftOf(Held held);
    // A sign-out's removal of one account.
    enum class Removal { Done, Failed, Superseded };

    // A store that sees the keyring (sight Keyring), or one that cannot (the memory store).
    explicit SecretStore(SignInCredentials::Sight sight = SignInCredentials::Sight::Keyring)
        : credentials_(std::make_unique<SignInCredentials>(sight)) {}
    // A copy is another start's store over the same items: its own sign-in state.
    SecretStore(const SecretStore& other)
        : credentials_(std::make_unique<SignInCredentials>(other.credentials_->sight())) {}
    SecretStore& operator=(const SecretStore&) = delete;
    virtual ~SecretStore() = default;

    // The sign-in's state over this store: one for every keychain that uses it.
    SignInCredentials& credentials() const { return *credentials_; }

    // The end of the error text of a call the store gave up on at its bound: the keyring did
    // not answer in time (rather than refusing or failing).
    static constexpr char kNotAnsweredSuffix[] = "(ORVANE_KEYCHAIN_TIMEOUT_MS)";
    static bool notAnswered(const std::string& error) {
        const std::string suffix = kNotAnsweredSuffix;
        return error.size() >= suffix.size() &&
               error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // The end of the error text of an unlock whose prompt the person did not answer in time. The
    // prompt stays open (see unlock()): the person is to be told so.
    static constexpr char kPromptNotAnsweredSuffix[] = "(ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS)";
    static bool promptNotAnswered(const std::string& error) {
        const std::string suffix = kPromptNotAnsweredSuffix;
        return error.size() >= suffix.size() &&
               error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // The end of the error text of an unlock of items the keyring keeps locked in an open
    // collection until this program is allowed to use them (KeePassXC's access request), whose
    // request the person turned down: no password was asked for.
    static constexpr char kAccessRefusedSuffix[] = "(its access request was turned down)";
    static bool accessRefused(const std::string& error) {
        const std::string suffix = kAccessRefusedSuffix;
        return error.size() >= suffix.size() &&
               error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // The end of the error text of an unlock of such items that the keyring answered turned down
    // without showing a dialog, after the person turned its request down at this run's start: the
    // keyring keeps that answer for the run (KeePassXC, until the program uses the items), and
    // no window was shown for this request.
    static constexpr char kAccessRefusedAtStartSuffix[] =
        "(its access was turned down at the start, and not asked again)";
    static bool accessRefusedAtStart(const std::string& error) {
        const std::string suffix = kAccessRefusedAtStartSuffix;
        return error.size() >= suffix.size() &&
               error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // The end of the error text of a start's reading whose access request the person answered
    // allowing only part of the items (unticking the rest in KeePassXC's list): nothing was read.
    static constexpr char kAccessPartlyAllowedSuffix[] = "(its access request allowed only part)";
    static bool accessPartlyAllowed(const std::string& error) {
        const std::string suffix = kAccessPartlyAllowedSuffix;
        return error.size() >= suffix.size() &&
               error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // The end of the error text of a removal not made because a dialog of the keyring's own
    // about the item, raised by this run's write, may still be open (see
    // storeUnlessAbandoned()).
    static constexpr char kRequestOpenSuffix[] = "(its request may still be open)";
    static bool requestOpen(const std::string& error) {
        const std::string suffix = kRequestOpenSuffix;
        return error.size() >= suffix.size() &&
               error.compare(error.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    virtual Lookup lookup(const std::string& account) = 0;
    // Creates the account's item or replaces its secret. False (and error set) when it failed.
    virtual bool store(const std::string& account, const std::string& secret,
                       std::string* error) = 0;
    // Removes the account's item; true also when there was none. False (and error set) when
    // something of it may stay, a locked item included: held() tells what.
    virtual bool remove(const std::string& account, std::string* error) = 0;
    // store(), given up as soon as abandoned() answers true (a sign-out or a later write since:
    // what it carries is no longer this run's to keep). Here store(): a store that answers at
    // once has nothing to give up.
    virtual bool storeUnlessAbandoned(const std::string& account, const std::string& secret,
                                      std::string* error, const std::function<bool()>& abandoned);
    // What is kept of the account's item, locked items included. Here from lookup(), for stores
    // that cannot be locked.
    virtual Held held(const std::string& account, std::string* error);
    // Asks the keyring to unlock what it keeps locked of accounts, by its own prompt to the
    // person. Done when nothing of theirs stays locked; Refused when the person dismissed the
    // prompt or nobody could be asked, NotAnswered when the keyring or the prompt did not answer
    // in time (a prompt stays open then, and the error ends with kPromptNotAnsweredSuffix),
    // Failed when the keyring could not be asked (error set for all three).
    // Here Done: nothing of these stores is ever locked.
    enum class Unlocked { Done, Refused, NotAnswered, Failed };
    virtual Unlocked unlock(const std::vector<std::string>& accounts, std::string* error);
    // unlock(), telling promptOpen (on the store's thread, while the prompt waits) once the
    // keyring's prompt is seen open and not answered at once: what the sign-out waits on from
    // then is a person, who is to be told at once rather than after the wait. Here unlock() as
    // it stands: a store whose prompt cannot be seen tells nothing.
    virtual Unlocked unlockWatchingPrompt(const std::vector<std::string>& accounts,
                                          std::string* error,
                                          const std::function<void()>& promptOpen);
    // What the start could not read of what the keyring keeps: items it shows locked although
    // their collection is open (KeePassXC, confirming each program's access, shows every item
    // locked until the program asks for it), asked for in the keyring's own dialog and not
    // unlocked there. why: Refused (the dialog turned down), NotAnswered (error ends with
    // kPromptNotAnsweredSuffix where the dialog itself went unanswered) or Failed.
    struct Unread {
        std::vector<std::string> accounts;  // none: everything the start found was read
        Unlocked why = Unlocked::Done;
        std::string error;
    };
    // Here nothing: a store without a start's reading has nothing left unread.
    virtual Unread unreadAtStart() const { return {}; }
    // False when what is stored is forgotten as the process ends.
    virtual bool keepsAcrossStarts() const { return true; }
    virtual NotKept whyNotKept() const {
        return keepsAcrossStarts() ? NotKept::Kept : NotKept::NoService;
    }

    // store() with its outcome for the keyring, as credentials() decides it (kept for good, kept
    // but behind a sign-out that began after the write, or kept for this run only, and whether
    // the person is to be told so now); credentials() takes a write kept for good off the
    // left-behind list in the same step. Stores that write at once call it before returning; a
    // store that writes later calls it later, on its own thread.
    using Kept = SignInCredentials::Kept;
    using WriteOutcome = SignInCredentials::WriteOutcome;
    virtual bool storeThen(const std::string& account, const std::string& secret,
                           std::string* error, std::function<void(WriteOutcome outcome)> kept);

    // Writes are numbered: writeMark() is the number of the latest, and writtenSince() tells
    // whether the account was written (or forgotten) after a mark. Here nothing is numbered.
    virtual std::uint64_t writeMark() const { return 0; }
    virtual bool writtenSince(const std::string& account, std::uint64_t mark) const;
    // What this run holds of the account is gone at once (a sign-out: no request carries it
    // from now on); the lasting item is left to remove(). Here, stores without a copy of their
    // own do nothing.
    virtual void forget(const std::string& account);
    // A sign-out's removal: as remove(), except that an item written after mark (a sign-in since
    // the sign-out began) is left as it is and answered Superseded, checked and removed as one
    // step.
    virtual Removal removeUnlessWrittenSince(const std::string& account, std::uint64_t mark,
                                             std::string* error);
    // True when removeLater() hands the lasting removal to a thread of the store's own.
    virtual bool removesInBackground() const { return false; }
    // What this run holds goes at once; on the store's own thread the account is listed as left
    // behind, the lasting item removed, and the account taken off once the keyring is seen to
    // hold nothing of it (failures logged). Only for a store that removesInBackground().
    virtual void removeLater(const std::string& account) { forget(account); }
    // On the store's own thread: removes what an earlier start's sign-out listed and this run has
    // not written since, and takes each account off the list once the keyring is seen to hold
    // nothing of it. Here nothing: a store that cannot see the keyring leaves the list as it is.
    virtual void removeLeftovers() {}
    // What the run can see of the keyring now, asked of the keyring within the store's bound,
    // without prompting; nothing from a store with no keyring behind it. Blocks: the store's
    // thread only.
    virtual std::optional<SignInCredentials::Sight> see() { return std::nullopt; }
    // A sign-in or sign-out begins: the keyring is asked again (see()) on the store's own thread,
    // before the work asked for after this; credentials() learns what it sees now. Never waits.
    // Here nothing: what the store sees is fixed.
    virtual void lookAgain() {}
    // A sign-in's writes of accounts follow: where the keyring keeps items of theirs locked one
    // by one in an open collection until this program is allowed to use them (KeePassXC's access
    // request), they are asked for in one dialog, on the store's own thread, before those writes
    // (each of which would otherwise have the keyring ask for its item alone). A write whose item
    // that dialog did not allow is then told not kept without asking again. The wait for the
    // person is given up once abandoned() answers true (asked every tenth of a second; a store in
    // front adds a sign-out since: what the request was for is gone). Here nothing: a store
    // without such items has nothing to ask.
    virtual void askBeforeWrites(const std::vector<std::string>& accounts,
                                 const std::function<bool()>& abandoned) {
        (void)accounts;
        (void)abandoned;
    }
    // Waits until the work handed to the lasting store so far has run, at most bound. False when
    // some is still under way. Here there is none.
    virtual bool finish(std::chrono::milliseconds bound);
    // How many writes wait on the store's own thread, not yet made (behind an unlock prompt, for
    // one): what a process ending now would not keep. Here none: writes are made at once.
    virtual std::size_t writesWaiting() const { return 0; }

private:
    std::unique_ptr<SignInCredentials> credentials_;
};

// A store over libsecret for items filed under service, or a MemorySecretStore (with a log
// line) when the Secret Service cannot be reached, has no default collection or has it locked.
// Decided by asking the service (a session, the default collection, then every item of
// service's, read in at once) within ORVANE_KEYCHAIN_TIMEOUT_MS, without prompting; items the
// default collection, open, keeps locked one by one are then asked for in one Unlock, whose
// dialog is waited for up to ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS, and read once allowed (what
// stays locked: unreadAtStart()). Items of another, locked, collection are not asked for. The
// libsecret store's writes, removals and searches are bounded by the same time, never prompt (a
// locked collection is not written to, a locked item not removed), and run on the store's own
// thread; its unlock prompt is waited for up to ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS and then left to
// the person (the answer says so: kPromptNotAnsweredSuffix). notRead names the accounts whose
// secrets the start never reads (what a sign-out listed, which no start uses): their locked items
// are asked for in the same Unlock, so that they can be removed, but a keyring that lets a program
// use an item once (KeePassXC, its access allowed without "Remember") would count a read as that
// use, and the removal would find them locked again.
std::shared_ptr<SecretStore> makeSecretStore(
    const std::string& service, const std::function<bool(const std::string&)>& notRead = {});

// The application's store, made on first use for the service ORVANE_KEYCHAIN_SERVICE
// (default "com.mireth.orvane"), shared for the rest of the process.
std::shared_ptr<SecretStore> defaultSecretStore();

// Makes the application's store (as defaultSecretStore()) on a thread of its own, once per
// process, so that its first reading of the keyring holds no one. made runs once it is made: on
// that thread, or at once on the caller's when it already was. Any thread.
void makeDefaultSecretStoreInBackground(std::function<void()> made);
// True while makeDefaultSecretStoreInBackground() is making it: defaultSecretStore() would wait.
bool defaultSecretStoreBeingMade();

// True once the application's store is made (by either of the two above); never makes it.
bool defaultSecretStoreMade();
// The application quits: the sign-in state of its store ends (late answers and sign-ins change
// nothing from now on, and no sign-out's finding is told). Never makes the store and never waits
// for its making: a store whose making is under way ends as soon as it is made. Any thread.
void defaultSecretStoreQuitting();

// Waits, at most bound, for the work the application's store has under way (its writes and
// removals on its own thread); true at once when the store was never made.
bool finishDefaultSecretStoreWork(std::chrono::milliseconds bound);

}  // namespace platform
