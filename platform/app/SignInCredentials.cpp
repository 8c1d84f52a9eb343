#include "platform/app/SignInCredentials.h"

#include <algorithm>

#include "platform/app/AppLog.h"
#include "platform/app/SecretStoreLeftBehind.h"

namespace platform {

void SignInCredentials::useList(std::shared_ptr<SecretStoreLeftBehind> list) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(list);
}

std::shared_ptr<SecretStoreLeftBehind> SignInCredentials::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
}

SignInCredentials::Sight SignInCredentials::sight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sight_;
}

void SignInCredentials::keyringSeen(Sight now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A run that has seen the keyring keeps knowing what it holds: a locked keyring still shows
    // its items to a search, and one that is gone or silent refuses the writes, which is told as
    // such. One that has not seen it learns what keeps it out of sight now.
    if (sight_ == Sight::Keyring) return;
    if (now == Sight::Keyring) refused_ = false;
    sight_ = now;
}

SignInCredentials::State SignInCredentials::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

SignInCredentials::NotKept SignInCredentials::notKeptLocked() const {
    switch (sight_) {
        case Sight::Keyring:
            return state_ == State::SignedInForThisRun ? refusal_ : NotKept::Kept;
        case Sight::Locked:
            return NotKept::Locked;
        case Sight::NotAnswered:
            return NotKept::NotAnswered;
        case Sight::Failed:
            return NotKept::Failed;
        case Sight::NoService:
            break;
    }
    return NotKept::NoService;
}

SignInCredentials::NotKept SignInCredentials::notKept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notKeptLocked();
}

void SignInCredentials::signInBegan(std::uint64_t mark, bool keptAlready) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Ended) return;
    refused_ = false;
    if (state_ != State::SignedInKept && state_ != State::SignedInForThisRun) {
        // A sign-in after nothing was signed in: writes made before it (answered now or later)
        // were ahead of it, and what the last sign-in kept is not this one's.
        aheadUpTo_ = std::max(aheadUpTo_, mark);
        keptPart_ = keptAlready;
    }
    // What the keyring refused stays this run's only until a write of the new sign-in is kept.
    if (state_ == State::SignedInForThisRun) return;
    state_ = sight_ == Sight::Keyring ? State::SignedInKept : State::SignedInForThisRun;
}

bool SignInCredentials::writeGoesToKeyring() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sight_ == Sight::Keyring && !refused_;
}

bool SignInCredentials::takeOff(const std::string& account) {
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) return true;
    std::string error;
    if (list->remove(account, &error)) return true;
    appLog("Keychain: {} could not be taken off {}: {}", account.c_str(), list->path().c_str(),
           error.c_str());
    return false;
}

SignInCredentials::WriteOutcome SignInCredentials::writeAnswered(const std::string& account,
                                                                 std::uint64_t number, bool kept,
                                                                 NotKept why) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    WriteOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Begun before the latest sign-out: the signed-out session's, whatever the keyring said.
        const bool late = signOuts_ != 0 && number <= lastSignOut_;
        // Nothing signed in (the run's start, or a sign-out), and no sign-in begun since, or
        // made before the sign-in began: a write made ahead of a sign-in (a Google
        // authorization, before the service has answered) is not a sign-in yet; the sign-in's
        // own writes tell, and a sign-out's state and what it left to tell stand.
        const bool signedOut = state_ == State::SignedOut || state_ == State::SigningOut ||
                               state_ == State::SignedOutListed ||
                               state_ == State::SignedOutRemoved || number <= aheadUpTo_;
        if (!kept) {
            outcome.kept = Kept::ThisRunOnly;
            if (late || signedOut || state_ == State::Ended) return outcome;
            if (sight_ == Sight::Keyring && !refused_) {
                refused_ = true;
                refusal_ = why == NotKept::Kept ? NotKept::Refused : why;
            }
            state_ = State::SignedInForThisRun;
            outcome.tellNotKept = !notKeptTold_;
            notKeptTold_ = true;
            return outcome;
        }
        if (late) {
            outcome.kept = Kept::LastingBeforeSignOut;
            return outcome;
        }
        // A write of a signed-in session (a renewed token, a changed password) is the session's
        // own; one kept after a refusal is a sign-in tried again.
        if (state_ != State::Ended && !signedOut) {
            state_ = State::SignedInKept;
            keptPart_ = true;
        }
    }
    // The keyring's item is this one now. Still under the list's lock: a sign-out begun from
    // here on lists the account after this.
    takeOff(account);
    return outcome;
}

bool SignInCredentials::keptPartOfSignIn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptPart_;
}

void SignInCredentials::keyringUnlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = false;
}

void SignInCredentials::signOutBegan(std::uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Ended) return;
    lastSignOut_ = mark;
    ++signOuts_;
    // The next sign-in is another: what it keeps is told afresh.
    notKeptTold_ = false;
    keptPart_ = false;
    state_ = State::SigningOut;
}

bool SignInCredentials::listAccounts(const std::vector<std::string>& accounts, std::string* error) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) {
        if (error) *error = "no left-behind list was given";
        return false;
    }
    return list->add(accounts, error);
}

bool SignInCredentials::removalFound(const std::string& account, Left left, std::uint64_t mark) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sight_ != Sight::Keyring || left != Left::Nothing) return false;
        // A later sign-out lists the account itself: what this one found is older than that.
        if (signOuts_ != 0 && mark != lastSignOut_) return false;
    }
    return takeOff(account);
}

std::uint64_t SignInCredentials::signOutsBegun() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signOuts_;
}

bool SignInCredentials::leftoverFound(const std::string& account, Left left,
                                      std::uint64_t signOutsBefore) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sight_ != Sight::Keyring || left != Left::Nothing) return false;
        if (signOuts_ != signOutsBefore) return false;
    }
    return takeOff(account);
}

void SignInCredentials::signOutEnded(std::uint64_t mark, bool leftSomething) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A sign-in, a later sign-out or the quit since: this answer is late and changes nothing.
    if (state_ != State::SigningOut || mark != lastSignOut_) return;
    state_ = leftSomething ? State::SignedOutListed : State::SignedOutRemoved;
}

bool SignInCredentials::signOutIsCurrent(std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signOuts_ != 0 && mark == lastSignOut_ &&
           (state_ == State::SigningOut || state_ == State::SignedOutListed ||
            state_ == State::SignedOutRemoved);
}

void SignInCredentials::quitting() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Ended;
}

}  // namespace platform
