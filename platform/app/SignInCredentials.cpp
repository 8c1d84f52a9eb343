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

SignInCredentials::WriteOutcome SignInCredentials::decideWrite(std::uint64_t number, bool kept,
                                                               NotKept why, bool* takeOffList) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteOutcome outcome;
    *takeOffList = false;
    // Begun before the latest sign-out: the signed-out session's, whatever the keyring said.
    const bool late = signOuts_ != 0 && number <= lastSignOut_;
    // Nothing signed in (the run's start, or a sign-out), and no sign-in begun since, or made
    // before the sign-in began: a write made ahead of a sign-in (a Google authorization, before
    // the service has answered) is not a sign-in yet; the sign-in's own writes tell, and a
    // sign-out's state and what it left to tell stand.
    const bool signedOut = state_ == State::SignedOut || state_ == State::SigningOut ||
                           state_ == State::SignedOutListed || state_ == State::SignedOutRemoved ||
                           number <= aheadUpTo_;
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
    // The keyring's item is this one now.
    *takeOffList = true;
    return outcome;
}

SignInCredentials::WriteOutcome SignInCredentials::writeAnswered(const std::string& account,
                                                                 std::uint64_t number, bool kept,
                                                                 NotKept whyNot) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    bool off = false;
    const WriteOutcome outcome = decideWrite(number, kept, whyNot, &off);
    // Still under the list's lock: a sign-out begun from here on lists the account after this.
    if (off) takeOff(account);
    return outcome;
}

void SignInCredentials::waitForListing(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (listingDoneWait(lock, bound)) return;
    appLog("Keychain: a sign-out's listing was not done within {} ms; the write goes on",
           static_cast<long long>(bound.count()));
}

SignInCredentials::WriteOutcome SignInCredentials::write(const std::string& account,
                                                         std::uint64_t number,
                                                         const std::function<bool(NotKept*)>& keep) {
    // A write after a sign-out whose listing is not on disk yet would be listed by it: the run
    // signs in again only once it is.
    waitForListing(kWriteWaitsForListing);
    {
        std::lock_guard<std::mutex> listLock(listMutex_);
        const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
        bool ran = false;
        WriteOutcome outcome;
        if (list) {
            std::string error;
            // Listed: written and unlisted in one step under the file's lock, so that no
            // start's removal of the entry (this instance's or another's) comes between the
            // keyring's write and the unlisting and deletes the new item.
            list->remove(account, &error, [&](bool listed) {
                if (!listed) return false;
                ran = true;
                bool off = false;
                NotKept whyNot = NotKept::Refused;
                const bool kept = keep(&whyNot);
                outcome = decideWrite(number, kept, whyNot, &off);
                return off;
            });
            if (ran && !error.empty()) {
                appLog("Keychain: {} could not be taken off {}: {}", account.c_str(),
                       list->path().c_str(), error.c_str());
            }
        }
        if (ran) return outcome;
    }
    // Not listed (or the file out of reach): the keyring's write holds no lock.
    NotKept whyNot = NotKept::Refused;
    const bool kept = keep(&whyNot);
    return writeAnswered(account, number, kept, whyNot);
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
    listingDue_ = true;
    listed_.reset();
    signOutEntries_.clear();
}

bool SignInCredentials::listingDoneWait(std::unique_lock<std::mutex>& lock,
                                        std::chrono::milliseconds bound) {
    return listingDone_.wait_for(lock, bound, [this] { return !listingDue_; });
}

bool SignInCredentials::listForSignOut(const std::vector<std::string>& accounts,
                                       std::uint64_t mark, std::string* error,
                                       std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Listed once: by the window's step, or by the removal where that step listed nothing.
        if (signOuts_ != 0 && mark == lastSignOut_ && listed_) {
            if (!*listed_ && error) *error = "the sign-out's listing failed";
            return *listed_;
        }
    }
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    Entries entries;
    bool written = false;
    if (!list) {
        if (error) *error = "no left-behind list was given";
    } else {
        written = list->add(accounts, error, &entries, bound);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (signOuts_ != 0 && mark == lastSignOut_) {
        listed_ = written;
        signOutEntries_ = std::move(entries);
        listingDue_ = false;
        listingDone_.notify_all();
    }
    return written;
}

std::optional<bool> SignInCredentials::listedForSignOut(std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signOuts_ == 0 || mark != lastSignOut_) return std::nullopt;
    return listed_;
}

bool SignInCredentials::listAccounts(const std::vector<std::string>& accounts, std::string* error,
                                     Entries* listed) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) {
        if (error) *error = "no left-behind list was given";
        return false;
    }
    return list->add(accounts, error, listed);
}

bool SignInCredentials::removalFound(const std::string& account, Left left, std::uint64_t mark) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    Stamp stamp = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sight_ != Sight::Keyring || left != Left::Nothing) return false;
        // A later sign-out lists the account itself: what this one found is older than that.
        if (signOuts_ != 0 && mark != lastSignOut_) return false;
        const auto entry = signOutEntries_.find(account);
        // Not listed by this sign-out (its listing failed): an entry in the file is another's.
        if (entry == signOutEntries_.end()) return false;
        stamp = entry->second;
    }
    return unlist(account, stamp);
}

bool SignInCredentials::leftoverFound(const std::string& account, Left left, Stamp stamp) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sight_ != Sight::Keyring || left != Left::Nothing) return false;
    }
    return unlist(account, stamp);
}

bool SignInCredentials::unlist(const std::string& account, Stamp stamp) {
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) return true;
    std::string error;
    const bool unlisted = list->unlistIf(account, stamp, &error);
    if (!error.empty()) {
        appLog("Keychain: {} could not be taken off {}: {}", account.c_str(), list->path().c_str(),
               error.c_str());
    }
    return unlisted;
}

bool SignInCredentials::removeLeftover(const std::string& account, Stamp stamp,
                                       const std::function<Left()>& removeAndCheck,
                                       std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    if (!seesKeyring()) return false;
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) return false;
    std::string error;
    const bool unlisted = list->unlistIf(
        account, stamp, &error,
        [&] { return removeAndCheck() == Left::Nothing && seesKeyring(); }, bound);
    if (!error.empty()) {
        appLog("Keychain: what an earlier sign-out left of {} stays listed in {}: {}",
               account.c_str(), list->path().c_str(), error.c_str());
    }
    return unlisted;
}

void SignInCredentials::keyringDialog(Dialog dialog) {
    std::lock_guard<std::mutex> lock(mutex_);
    dialog_ = dialog;
}

SignInCredentials::Dialog SignInCredentials::keyringDialog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dialog_;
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
    // Nothing waits for a listing any more: the writes left go as they can.
    listingDue_ = false;
    listingDone_.notify_all();
}

}  // namespace platform
