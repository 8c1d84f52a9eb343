#pragma once
// The sign-in's credentials as one thing with one owner: whether the keyring keeps what this run
// signed in with, why not, whether a sign-out is under way or left something behind, which
// answers of the keyring still count, and the left-behind list (SecretStoreLeftBehind.h) that
// says what later starts must not use. No keyring call and no Qt: the secret store and the
// keychain report what the keyring answered, and the owner decides and changes the list itself,
// so that "what the keyring may still hold" and "what the list says" are one thing changed in one
// place.
//
// What the run can see of the keyring (sight()) is what the store found at the start; a run
// that could not see it then asks again at each sign-in and sign-out (keyringSeen()), and sees
// it from the first time it is open. A run that cannot see it
// (its default collection locked, no answer in time, reading its items failed, no default
// collection, no Secret Service) does not know what it holds: "unknown", never "nothing". Such a
// run never takes an account off the list: that list may hold another start's, or another
// running instance's, entries.
//
// States (state()):
//   SignedOut           nothing of this run's own is signed in (the start, before a sign-in)
//   SignedInKept        a sign-in whose every write so far the keyring kept
//   SignedInForThisRun  a sign-in kept in memory only; notKept() says why (the keyring out of
//                       sight, or a write the keyring refused, until a later write is kept)
//   SigningOut          a sign-out is removing the accounts, maybe waiting on the keyring's
//                       prompt
//   SignedOutListed     a sign-out left accounts behind, or could not know: they are listed
//   SignedOutRemoved    a sign-out removed everything it was asked to
//   Ended               the application quits: nothing begins any more
//
// The keyring's own dialog (dialog()): what the keyring shows the person on this run's behalf,
// an unlock prompt or an access request, while the run waits for the answer. One named state for
// every part of the run (the sign-out's wait, the store's writes, the quit), said by whoever
// asked the keyring: None, UnlockPrompt, AccessRequest.
//
// Rules:
// - A write goes to the keyring while the run sees it and no write of the same sign-in was
//   refused. A new sign-in, or the keyring unlocked at a sign-out's prompt, tries the keyring
//   again: one refusal never turns it off for the rest of the run.
// - The left-behind list is the record of every sign-out, shared by every instance and every
//   later start: each entry says when it was listed (SecretStoreLeftBehind.h), and each change
//   is decided against what the file says under its lock, never against what this process
//   remembers alone.
// - A sign-out's accounts are listed (written and synced) before the window shows the sign-out
//   (listForSignOut(), bounded); past the bound the listing goes on, and this run's writes wait
//   for it (writes made before it would be listed by it).
// - A write the keyring kept takes its account off the list only when no sign-out began after
//   the write did (a save in flight as a sign-out begins belongs to the signed-out session). A
//   write of a listed account marks its entry as being replaced first (a short change of the
//   file), writes without the file's lock, and then lets go of its mark, unlisting the entry
//   when the write was kept; a removal claims the entry likewise. A mark and a claim keep each
//   other off: a start's removal never comes between a write and its unlisting. A write that
//   finds the entry claimed waits (bounded, polling) and is not made past that: made, it could
//   be deleted after the person was told it is kept. A write whose mark was lost (another took
//   it over, this run's holder thought ended) is told as not kept.
// - A removal takes an account off only when the keyring was seen to hold nothing of it and the
//   file's entry is still the one this removal's claim (or listing) holds.
// - What an earlier sign-out listed is removed by a start that sees the keyring, one entry at a
//   time: claimed while the entry is still the one the start read, deleted without the lock, and
//   unlisted only by its own claim: a sign-out since (listed anew) or a sign-in since (unlisted,
//   or marked) in any instance is left alone.
// - A sign-in that is not kept is told once (signing in again without a sign-out between is the
//   same session, and is not told again); a refusal of a write that belongs to a signed-out
//   session is not this sign-in's and is never told.
// - An answer that belongs to an earlier sign-in or sign-out (a late one) changes no state; nor
//   does a write made while nothing is signed in (the run's start before its first sign-in, or
//   after a sign-out) and answered before, or after, the next sign-in begins: one made ahead of
//   a sign-in the service may still turn down (a Google authorization). The sign-in's own
//   writes are what is told.
// - A write the keyring did not keep says why (turned down, locked, or not answered in time: a
//   time-out is not a refusal), and whether some earlier write of the same sign-in was kept.
//
// The file's lock is held for the file's work only (milliseconds): never across a keyring call,
// its dialog or another lock. Each decision that changes the list is made and carried out under
// this object's list mutex (never held across a keyring call either), the state read under the
// state's lock inside it: a sign-out that begins meanwhile lists its accounts only
// after the change, so that no late answer undoes its listing. The state's lock alone is never
// held while the file is written, so the window's thread, which begins sign-ins and sign-outs and
// asks the state, never waits on the file.
//
// Writes and sign-outs are numbered by the store (its count of writes and forgets): a sign-out's
// mark is the number of the store's last change as it began.
//
// Thread: any. The store's thread and the sign-out's worker change the list; the window's thread
// only begins and asks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app/secrets/SecretStoreLeftBehind.h"

namespace platform {

class SignInCredentials {
public:
    // What the run's store could see of the keyring when it last asked.
    enum class Sight {
        Keyring,
        Locked,
        NotAnswered,
        Failed,  // it answered, but reading its items failed
        NoService,
    };
    enum class State {
        SignedOut,
        SignedInKept,
        SignedInForThisRun,
        SigningOut,
        SignedOutListed,
        SignedOutRemoved,
        Ended,
    };
    // Why this run's sign-in is not kept across starts.
    enum class NotKept {
        Kept,
        NoService,    // no Secret Service, or one without a default collection
        Locked,       // its default collection is locked
        NotAnswered,  // it did not answer within its bound
        Failed,       // it answered, but reading its items failed
        Refused,      // it turned a write of this sign-in down
        // The dialog of its own that it raised about a write of this sign-in (KeePassXC's access
        // request) was not answered in time. (A write it did not answer in time: NotAnswered.)
        DialogNotAnswered,
        // The keyring was not asked: the write's account is listed as signed out, and the list's
        // file could not be changed for the write (a full disk, a read-only one, an I/O error,
        // its lock or the entry held by another past the wait). notKeptDetail() says why.
        ListNotWritten,
        // The keyring kept the write, but the list's file cannot be read or trusted, so no start
        // signs in with it until it is repaired. notKeptDetail() says why.
        ListUnreadable,
        // The keyring kept the write, but another instance's sign-out listed the account and
        // this write's keeping could not be noted after that sign-out began (its removal held
        // the entry past the wait, or an older version listed it): the sign-out stands, and the
        // next start asks to sign in.
        SignedOutElsewhere,
    };
    // What the keyring made of a write.
    enum class Kept {
        Lasting,               // kept; the account left the left-behind list
        LastingBeforeSignOut,  // kept, but a sign-out began after the write: it stays listed
        ThisRunOnly,           // refused (or never asked): kept in memory for the run
    };
    // What a removal left of one account.
    enum class Left { Nothing, Something, Unknown };
    // The keyring's own dialog the run waits on the person's answer to.
    enum class Dialog { None, UnlockPrompt, AccessRequest };
    using Stamp = SecretStoreLeftBehind::Stamp;
    using Entries = SecretStoreLeftBehind::Entries;
    // How long a write waits in all for the listing of a sign-out begun before it: this run's
    // own, then the lock of each list to note that it began (on the store's thread, never the
    // window's). One deadline for every wait, so that a hung process holding both lists delays
    // the write by this much, not by this much for each list.
    static constexpr std::chrono::milliseconds kWriteWaitsForListing{10000};
    std::chrono::milliseconds listingWait() const;
    void setListingWait(std::chrono::milliseconds bound);

    struct WriteOutcome {
        Kept kept = Kept::Lasting;
        // The person is to be told now that this sign-in is not kept (once per sign-in).
        bool tellNotKept = false;
    };

    explicit SignInCredentials(Sight sight = Sight::Keyring) : sight_(sight) {}

    // The list this owner changes; one given later replaces it. Null until given.
    void useList(std::shared_ptr<SecretStoreLeftBehind> list);
    std::shared_ptr<SecretStoreLeftBehind> list() const;
    // The second place a sign-out's listing goes where the list's own file cannot take it (a
    // full disk, a quota, an I/O error, its lock held past the bound): a list of the same kind
    // in the user's runtime folder, which every start reads too and which lasts until the
    // person's session ends. Null: none. everyStartFinds: false for a runtime folder a start of
    // this user may not look in (RuntimeFolder): read, but no sign-out lists there.
    void useRuntimeList(std::shared_ptr<SecretStoreLeftBehind> list, bool everyStartFinds = true);
    std::shared_ptr<SecretStoreLeftBehind> runtimeList() const;
    // Whether a value the keyring held as this run's store read it (not written by this run)
    // may be used: listed in neither list, and not signed out since the read.
    bool usableFromKeyring(const std::string& account) const;
    // The latest listing's stamp (SecretStoreLeftBehind::lastListed()) as the store read the
    // keyring; without it, the one when the list is first given.
    // runtimeLastListed: the runtime folder's list's, taken before the read likewise (without
    // it, the one when that list is first given). listedAsRead: the accounts either list named
    // then (every account while either could not be read): what the read brought back of them
    // is never used, though another start removes them and takes them off the list meanwhile.
    struct Listed {
        bool all = false;
        std::set<std::string> accounts;
    };
    void keyringReadAsOf(Stamp lastListed, std::optional<Stamp> runtimeLastListed = std::nullopt,
                         std::optional<Listed> listedAsRead = std::nullopt);
    // What keyringReadAsOf() takes of lists as a start reads the keyring (either may be null).
    static Listed listedIn(SecretStoreLeftBehind* list, SecretStoreLeftBehind* runtime);
    // True once account has been listed (a sign-out, in any instance) since the store read the
    // keyring: what that read brought back may be what was signed out, even where the account
    // has been signed in again since (and is no longer listed). A file read, without the list's
    // lock.
    bool signedOutSinceRead(const std::string& account) const;

    Sight sight() const;
    // False for a run that cannot know what the keyring holds now.
    bool seesKeyring() const { return sight() == Sight::Keyring; }
    // The store asked the keyring again (a sign-in or sign-out begins): what it sees now. Only a
    // run that has not seen the keyring yet changes its sight: once seen, a later lock or
    // silence shows in the keyring's answers to writes and removals.
    void keyringSeen(Sight now);
    State state() const;
    NotKept notKept() const;
    // For a cause of the list's (ListNotWritten, ListUnreadable): the list's error, as logged
    // (ListTrouble.h tells what it was). Empty otherwise.
    std::string notKeptDetail() const;
    // False while this run's sign-in (or the next, at the start) is kept for this run only.
    bool keepsAcrossStarts() const { return notKept() == NotKept::Kept; }

    // A sign-in begins (its writes follow): what a refusal of the last one said is forgotten.
    // mark: the store's number of its last change as it begins; a write numbered up to it,
    // made while nothing was signed in, is not this sign-in's. keptAlready: a sign-in with what
    // the keyring kept (a start's sign-in from the stored credentials), part of which it keeps
    // whatever it does with the sign-in's writes.
    void signInBegan(std::uint64_t mark = 0, bool keptAlready = false);
    // Whether a write asked for now goes to the keyring.
    bool writeGoesToKeyring() const;
    // The keyring's answer to write number of account, kept or not (or not asked: kept false).
    // A write kept for good with no sign-out since takes account off the list in the same step.
    // why: what the keyring did with a write it was asked to keep and did not (Refused, Locked,
    // NotAnswered or DialogNotAnswered); the first one of a sign-in is what notKept() says.
    // detail: the list's error for a cause of the list's (notKeptDetail()).
    WriteOutcome writeAnswered(const std::string& account, std::uint64_t number, bool kept,
                               NotKept why = NotKept::Refused, const std::string& detail = {});
    // Write number of account: keep() makes it (true when the keyring kept it; otherwise it says
    // why not, as why above) and its answer is decided as writeAnswered() does. Waits first
    // (bounded) for the listing of a sign-out begun before it. A listed account's entry is marked
    // as being replaced for the write (see the rules above). On the store's thread: keep() may
    // wait on the keyring.
    WriteOutcome write(const std::string& account, std::uint64_t number,
                       const std::function<bool(NotKept* why)>& keep);
    // True when the keyring kept some write of this run's current sign-in: what it did not keep
    // is not all of it (the person is not told that nothing will be remembered).
    bool keptPartOfSignIn() const;
    // The keyring was unlocked (a sign-out's prompt answered): the next writes try it again.
    void keyringUnlocked();
    // Where a sign-out asked for now begins in the order of every instance's writes: the lists'
    // generations (SecretStoreLeftBehind::generation()), read without their locks.
    struct SignOutStart {
        SecretStoreLeftBehind::Generation list = 0;
        SecretStoreLeftBehind::Generation runtime = 0;
    };
    SignOutStart signOutStartsNow() const;
    // Where the sign-out begun at mark began (nothing for another than the latest).
    std::optional<SignOutStart> signOutStart(std::uint64_t mark) const;
    // The kept points (SecretStoreLeftBehind::writeKept()) this run noted in each list's note
    // for its latest write of account the keyring kept; 0: none noted there.
    SignOutStart keptPoint(const std::string& account) const;
    // A sign-out begins at mark (the store's number of its last change), from where from says
    // (read now without it). Changes no file; the sign-out's listing is due from now on
    // (listForSignOut()).
    void signOutBegan(std::uint64_t mark, std::optional<SignOutStart> from = std::nullopt);
    // Lists the accounts of the sign-out begun at mark, each with a fresh entry, waiting at most
    // bound for the file's lock; once per sign-out (a second call answers the first's outcome).
    // False (error set) when the file could not be written. Writes waiting for the listing go on
    // once it is done, written or not.
    bool listForSignOut(const std::vector<std::string>& accounts, std::uint64_t mark,
                        std::string* error,
                        std::chrono::milliseconds bound = SecretStoreLeftBehind::kLockBound);
    // Whether the sign-out begun at mark has listed its accounts (and whether it could write
    // them); nothing while it has not.
    std::optional<bool> listedForSignOut(std::uint64_t mark) const;
    // The sign-out's listing, once done: written or not, in the runtime folder's list (the
    // list's own file could not take it), and why the list's own file could not.
    struct Listing {
        bool written = false;
        bool runtimeFolder = false;
        // Not written there because a start may not look there (RuntimeFolder::everyStartFinds).
        bool runtimeFolderNotFound = false;
        std::string error;
    };
    std::optional<Listing> signOutListing(std::uint64_t mark) const;
    // Lists accounts whose items may stay in the keyring (one removal's, outside a sign-out),
    // before anything is removed; listed gets their entries. False (error set) when the file
    // could not be written.
    bool listAccounts(const std::vector<std::string>& accounts, std::string* error,
                      Entries* listed = nullptr);
    // What the removal of the sign-out begun at mark found of account: true when it left the
    // list (seen to hold nothing, no later sign-out begun here, and the file's entry still the
    // one this sign-out listed).
    // Releases the claim claimForRemoval() made, unlisting the entry only on the same terms.
    bool removalFound(const std::string& account, Left left, std::uint64_t mark);
    // What claimForRemoval() found.
    enum class Claim {
        Claimed,        // this sign-out holds the entry: remove, then removalFound()
        NotListed,      // this sign-out listed nothing (or could not claim): remove all the same
        Gone,           // taken off since (a sign-in kept since), or a later sign-out's: leave it
        HeldByAnother,  // another instance writes or removes it now: what it finds decides
    };
    // Before the sign-out begun at mark removes account: claims its entry (a short change of the
    // file), so that no write of another instance lands between the removal and the unlisting.
    // Never waits for the sign-out's listing: while it is under way (a slow disk), or where it
    // failed, the removal is made unclaimed (NotListed).
    Claim claimForRemoval(const std::string& account, std::uint64_t mark);
    // Lets go of a claim whose removal was not made (a sign-in of this run wrote it since).
    void releaseClaim(const std::string& account);
    // True when another instance's write of account began after the sign-out begun at mark did
    // (SecretStoreLeftBehind::Generation): what the keyring holds of it is that sign-in's, which
    // the sign-out neither lists nor removes. Read without the list's lock, right before a
    // removal.
    // kept: only a write the keyring kept.
    bool writtenElsewhereSince(const std::string& account, std::uint64_t mark,
                               bool kept = false) const;
    // How long a write waits for another's claim of its listed entry to end (polling the file,
    // never holding its lock) before it is not made.
    static constexpr std::chrono::milliseconds kWriteWaitsForHold{3000};
    std::chrono::milliseconds holdWait() const;
    void setHoldWait(std::chrono::milliseconds bound);
    // What a removal of account found, listed as stamp by listAccounts(): true when it left the
    // list (seen to hold nothing, and the entry still stamp).
    bool leftoverFound(const std::string& account, Left left, Stamp stamp);
    // A start's removal of what an earlier sign-out left: claimed while the file's entry of
    // account is still stamp (as the start read it) and nobody live holds it, removeAndCheck()
    // removes the keyring's item (without the file's lock) and answers what is left of it; the
    // claimed entry goes when nothing is.
    // True when it left the list. Nothing is removed by a run that cannot see the keyring, nor
    // when the lock could not be had within bound.
    // from: the list the entry was read from (null: list()).
    bool removeLeftover(const std::string& account, Stamp stamp,
                        const std::function<Left()>& removeAndCheck,
                        std::chrono::milliseconds bound = SecretStoreLeftBehind::kLockBound,
                        std::shared_ptr<SecretStoreLeftBehind> from = nullptr);
    // The keyring shows (or stopped showing: None) its own dialog for this run.
    void keyringDialog(Dialog dialog);
    Dialog keyringDialog() const;
    // The sign-out begun at mark is done, leaving something (listed or not) or nothing.
    void signOutEnded(std::uint64_t mark, bool leftSomething);
    // True while what the sign-out begun at mark found is still the state: no sign-in, no other
    // sign-out and no quit since. What it left may be told only then.
    bool signOutIsCurrent(std::uint64_t mark) const;
    // The application quits.
    void quitting();

private:
    NotKept notKeptLocked() const;  // mutex_ held
    // Takes account off the list; listMutex_ held, mutex_ not.
    bool takeOff(const std::string& account);
    // writeAnswered()'s decision (mutex_ taken): its outcome, and whether account leaves the
    // list.
    WriteOutcome decideWrite(std::uint64_t number, bool kept, NotKept whyNot, bool* takeOff,
                             const std::string& detail = {});
    // Waits, at most bound, until no sign-out's listing is due.
    void waitForListing(std::chrono::milliseconds bound);
    bool listingDoneWait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound);
    // Unlists account while its entry is stamp; listMutex_ held, mutex_ not.
    bool unlistEntry(const std::string& account, Stamp stamp);
    // A write of account was kept: a listing before it no longer makes what the run holds
    // suspect (signedOutSinceRead()).
    void noteWritten(const std::string& account);

    // Held across every change of the list (outside mutex_): a decision and its change are one
    // step against any other change.
    mutable std::mutex listMutex_;

    mutable std::mutex mutex_;
    std::shared_ptr<SecretStoreLeftBehind> list_;
    std::shared_ptr<SecretStoreLeftBehind> runtimeList_;
    bool runtimeFoundByEveryStart_ = true;
    // The runtime list's latest listing as the keyring was read (or as the list was given).
    std::optional<Stamp> runtimeReadAsOf_;
    Sight sight_;
    State state_ = State::SignedOut;
    bool refused_ = false;                // a write was refused: the next go to memory only
    NotKept refusal_ = NotKept::Refused;  // why the keyring did not keep that write
    std::string refusalDetail_;           // ... the list's error, for a cause of the list's
    bool keptPart_ = false;               // a write of the current sign-in was kept
    std::uint64_t aheadUpTo_ = 0;         // writes numbered up to it were made ahead of the sign-in
    bool notKeptTold_ = false;            // told since the last sign-out that it is not kept
    std::uint64_t lastSignOut_ = 0;       // the mark of the latest sign-out
    std::uint64_t signOuts_ = 0;          // sign-outs begun this run
    Dialog dialog_ = Dialog::None;
    // The latest sign-out's listing: due from its beginning until listForSignOut() is done.
    bool listingDue_ = false;
    std::optional<bool> listed_;    // its outcome, once done
    bool listedInRuntime_ = false;  // ... in the runtime folder's list
    bool runtimeNotFound_ = false;  // ... not there: a start may not look there
    Entries signOutEntries_;        // the entries it wrote
    Entries runtimeEntries_;        // ... in the runtime folder's list, where it wrote there
    std::string listingError_;      // why the list's own file could not take it
    Entries signOutClaims_;         // the entries its removal holds now, as claimed
    // The lists' generations as it began (SecretStoreLeftBehind::Generation), and what its
    // listing left out as written since.
    SecretStoreLeftBehind::Generation signOutGeneration_ = 0;
    SecretStoreLeftBehind::Generation runtimeSignOutGeneration_ = 0;
    std::set<std::string> writtenSinceSignOut_;
    std::chrono::milliseconds holdWait_ = kWriteWaitsForHold;
    std::chrono::milliseconds listingWait_ = kWriteWaitsForListing;
    std::optional<Stamp> readAsOf_;       // the latest listing's stamp as the keyring was read
    std::optional<Listed> listedAsRead_;  // what the lists named as the keyring was read
    Entries writtenAsOf_;  // each account's latest listing's stamp as this run last wrote it
    // The kept point noted for this run's latest kept write of each account (its own mutex: read
    // by whoever asks, never held across anything).
    mutable std::mutex keptPointsMutex_;
    std::map<std::string, SignOutStart> keptPoints_;
    std::condition_variable listingDone_;
};

}  // namespace platform
