#pragma once
// The sign-in's credentials as one thing with one owner: whether the keyring keeps what this run
// signed in with, why not, whether a sign-out is under way or left something behind, and which
// answers of the keyring still count. A plain class: no keyring call, no Qt. The secret store
// feeds it what the keyring said and carries out its answers; the keychain asks it whether an
// account may leave the left-behind list.
//
// What the run can know is decided by its start: a store that read the keyring in at the start
// (Sight::Keyring) knows what the keyring holds; one that could not (its default collection
// locked, no answer in time, reading its items failed, no default collection, no Secret Service)
// does not know what it holds: "unknown", never "nothing". Such a run never takes an account off
// the left-behind list: that list may hold another start's, or another running instance's, entries.
//
// States (state()):
//   SignedOut           nothing of this run's own is signed in (the start, before a sign-in)
//   SignedInKept        a sign-in whose every write so far the keyring kept
//   SignedInForThisRun  a sign-in kept in memory only; notKept() says why (the start's store,
//                       or a write the keyring refused, until a later write is kept)
//   SigningOut          a sign-out is removing the accounts, maybe waiting on the keyring's
//                       prompt
//   SignedOutListed     a sign-out left accounts behind, or could not know: they are listed
//   SignedOutRemoved    a sign-out removed everything it was asked to
//   Ended               the application quits: nothing begins any more
//
// Rules:
// - A write goes to the keyring unless the start's store cannot see it, or a write of the same
//   sign-in was refused. A new sign-in, or the keyring unlocked at a sign-out's prompt, tries
//   the keyring again: one refusal never turns it off for the rest of the run.
// - A write the keyring kept takes its account off the list only when no sign-out began after
//   the write did (a save in flight as a sign-out begins belongs to the signed-out session).
// - A removal takes an account off the list only when the keyring was seen to hold nothing of it.
// - An answer that belongs to an earlier sign-in or sign-out (a late one) changes no state.
//
// Writes and sign-outs are numbered by the store (its count of writes and forgets): a sign-out's
// mark is the number of the store's last change as it began.
//
// Thread: any (one lock); the store's thread and the sign-out's worker feed it.

#include <cstdint>
#include <mutex>

namespace platform {

class SignInCredentials {
public:
    // What the start's store could see of the keyring.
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
    enum class NotKept { Kept, NoService, Locked, NotAnswered, Failed, Refused };
    // What the keyring made of a write.
    enum class Kept {
        Lasting,               // kept; the account leaves the left-behind list
        LastingBeforeSignOut,  // kept, but a sign-out began after the write: it stays listed
        ThisRunOnly,           // refused (or never asked): kept in memory for the run
    };
    // What a sign-out's removal left of one account.
    enum class Left { Nothing, Something, Unknown };

    explicit SignInCredentials(Sight sight = Sight::Keyring) : sight_(sight) {}

    Sight sight() const { return sight_; }
    // False for a run that cannot know what the keyring holds.
    bool seesKeyring() const { return sight_ == Sight::Keyring; }
    State state() const;
    NotKept notKept() const;
    // False while this run's sign-in (or the next, at the start) is kept for this run only.
    bool keepsAcrossStarts() const { return notKept() == NotKept::Kept; }

    // A sign-in begins (its writes follow): what a refusal of the last one said is forgotten.
    void signInBegan();
    // Whether a write asked for now goes to the keyring.
    bool writeGoesToKeyring() const;
    // The keyring's answer to write number, kept or not (or not asked: kept false).
    Kept writeAnswered(std::uint64_t number, bool kept);
    // The keyring was unlocked (a sign-out's prompt answered): the next writes try it again.
    void keyringUnlocked();
    // A sign-out begins at mark (the store's number of its last change).
    void signOutBegan(std::uint64_t mark);
    // What the sign-out's removal found of one account: true when it leaves the list.
    bool removalTakesOffList(Left left) const;
    // The sign-out begun at mark is done, leaving something (listed or not) or nothing.
    void signOutEnded(std::uint64_t mark, bool leftSomething);
    // True while what the sign-out begun at mark found is still the state: no sign-in, no other
    // sign-out and no quit since. What it left may be told only then.
    bool signOutIsCurrent(std::uint64_t mark) const;
    // The application quits.
    void quitting();

private:
    NotKept startNotKept() const;  // sight_ is constant: no lock needed

    const Sight sight_;
    mutable std::mutex mutex_;
    State state_ = State::SignedOut;
    bool refused_ = false;           // a write was refused: the next go to memory only
    std::uint64_t lastSignOut_ = 0;  // the mark of the latest sign-out
    bool signOutSeen_ = false;       // some sign-out began this run
};

}  // namespace platform
