#include "platform/app/secrets/SignInCredentials.h"

#include <algorithm>
#include <thread>

#include "platform/app/AppLog.h"
#include "platform/app/secrets/ListTrouble.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"

namespace platform {

void SignInCredentials::useList(std::shared_ptr<SecretStoreLeftBehind> list) {
    // What the keyring held was read before this (the store is made with it): sign-outs listed
    // from here on are after that read, unless keyringReadAsOf() said otherwise.
    const SecretStoreLeftBehind::Stamp last = list ? list->lastListed() : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(list);
    if (!readAsOf_) readAsOf_ = last;
}

void SignInCredentials::keyringReadAsOf(Stamp lastListed, std::optional<Stamp> runtimeLastListed,
                                        std::optional<Listed> listedAsRead) {
    std::lock_guard<std::mutex> lock(mutex_);
    readAsOf_ = lastListed;
    if (runtimeLastListed) runtimeReadAsOf_ = runtimeLastListed;
    if (listedAsRead) listedAsRead_ = std::move(listedAsRead);
}

SignInCredentials::Listed SignInCredentials::listedIn(SecretStoreLeftBehind* list,
                                                      SecretStoreLeftBehind* runtime) {
    Listed listed;
    for (SecretStoreLeftBehind* one : {list, runtime}) {
        if (one == nullptr) continue;
        // Read again from the file: what it says as the keyring is read, not as first read.
        bool unreadable = false;
        const SecretStoreLeftBehind::Entries entries = one->entriesInFile(&unreadable);
        listed.all = listed.all || unreadable;
        for (const auto& entry : entries) listed.accounts.insert(entry.first);
    }
    return listed;
}

bool SignInCredentials::signedOutSinceRead(const std::string& account) const {
    std::shared_ptr<SecretStoreLeftBehind> list;
    Stamp readAsOf = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!list_ || !readAsOf_) return false;
        list = list_;
        readAsOf = *readAsOf_;
        // Written by this run since: a listing before that write is older than what it holds.
        if (const auto written = writtenAsOf_.find(account); written != writtenAsOf_.end())
            readAsOf = std::max(readAsOf, written->second);
    }
    return list->lastListed(account) > readAsOf;
}

std::shared_ptr<SecretStoreLeftBehind> SignInCredentials::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
}

void SignInCredentials::useRuntimeList(std::shared_ptr<SecretStoreLeftBehind> list,
                                       bool everyStartFinds) {
    // As useList(): what the keyring held was read before this, and a listing there from now on
    // is after that read, unless keyringReadAsOf() said otherwise.
    const SecretStoreLeftBehind::Stamp last = list ? list->lastListed() : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    runtimeList_ = std::move(list);
    runtimeFoundByEveryStart_ = everyStartFinds;
    if (!runtimeReadAsOf_) runtimeReadAsOf_ = last;
}

std::shared_ptr<SecretStoreLeftBehind> SignInCredentials::runtimeList() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runtimeList_;
}

bool SignInCredentials::usableFromKeyring(const std::string& account) const {
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    const std::shared_ptr<SecretStoreLeftBehind> runtime = runtimeList();
    {
        // Listed as the keyring was read: what the read brought back may be what was signed out,
        // whatever the list says now (another start may have removed it and unlisted it since).
        std::lock_guard<std::mutex> lock(mutex_);
        if (listedAsRead_ && (listedAsRead_->all || listedAsRead_->accounts.count(account) != 0))
            return false;
    }
    // Read again, not from the copy first read: a listing whose note was renamed into place
    // before the baseline and its list after it is in the file now, and its stamp is no later
    // than the baseline's.
    // (The copy first read too: reading it says once in the log why a list cannot be read.)
    if (list && (list->contains(account) || list->listedInFile(account))) return false;
    if (runtime) {
        if (runtime->contains(account) || runtime->listedInFile(account)) return false;
        // Listed there since this run read the keyring (another instance's sign-out whose own
        // list could not take it), even where it is no longer listed: read again, with the note
        // beside it, rather than from the list's copy as first read.
        Stamp readAsOf = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readAsOf = runtimeReadAsOf_.value_or(0);
        }
        if (runtime->lastListed(account) > readAsOf) return false;
    }
    return !signedOutSinceRead(account);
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

std::string SignInCredentials::notKeptDetail() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const NotKept why = notKeptLocked();
    if (why != NotKept::ListNotWritten && why != NotKept::ListUnreadable) return {};
    return refusalDetail_;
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
                                                               NotKept why, bool* takeOffList,
                                                               const std::string& detail) {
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
            refusalDetail_ = detail;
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
                                                                 NotKept whyNot,
                                                                 const std::string& detail) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    bool off = false;
    const WriteOutcome outcome = decideWrite(number, kept, whyNot, &off, detail);
    // Still under the list's lock: a sign-out begun from here on lists the account after this.
    if (off) takeOff(account);
    if (kept) noteWritten(account);
    return outcome;
}

void SignInCredentials::waitForListing(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (listingDoneWait(lock, bound)) return;
    appLog("Keychain: a sign-out's listing was not done within {} ms; the write goes on",
           static_cast<long long>(bound.count()));
}

SignInCredentials::WriteOutcome SignInCredentials::write(
    const std::string& account, std::uint64_t number, const std::function<bool(NotKept*)>& keep) {
    const auto listingDeadline = std::chrono::steady_clock::now() + listingWait();
    const auto left = [listingDeadline] {
        return std::max(std::chrono::milliseconds{0},
                        std::chrono::ceil<std::chrono::milliseconds>(
                            listingDeadline - std::chrono::steady_clock::now()));
    };
    // A write after a sign-out whose listing is not on disk yet would be listed by it: the run
    // signs in again only once it is.
    waitForListing(left());
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    const std::shared_ptr<SecretStoreLeftBehind> runtime = runtimeList();
    // Noted as begun (the lists' generation raised) before anything else: a sign-out of another
    // instance that begins after this and before its kept point leaves what it writes to it (a
    // removal unclaimed looks for it). Waits for a slow listing's lock (up to the wait for a
    // listing): a write noted after that listing landed marks the entry it wrote instead.
    {
        std::string error;
        if (list) list->beginWrite(account, &error, left());
        if (runtime) runtime->beginWrite(account, &error, left());
        if (!error.empty()) {
            appLog("Keychain: the write of {} could not be noted as begun: {}", account.c_str(),
                   error.c_str());
        }
    }
    // A listed account's entry is marked as being replaced before the keyring is asked, so that
    // no removal (a start's, another instance's sign-out's) deletes what this writes; the file's
    // lock is held for the mark only, never across the keyring's call or its dialog.
    std::optional<Stamp> marked;
    // The list's lock not had once since the write began (every try ran out its bound): a holder
    // that does not let go. What follows the keyring's answer then tries each list once, rather
    // than wait a whole bound again.
    bool lockNeverHad = false;
    // Why the list cannot be read, where it cannot: the keyring keeps the write, but no start
    // signs in with it until the list is repaired.
    std::string unreadable;
    if (list) {
        const auto deadline = std::chrono::steady_clock::now() + holdWait();
        for (;;) {
            std::string error;
            Stamp stamp = 0;
            SecretStoreLeftBehind::Held held;
            {
                std::lock_guard<std::mutex> listLock(listMutex_);
                held = list->hold(account, SecretStoreLeftBehind::HoldKind::Replacing, std::nullopt,
                                  &stamp, &error);
            }
            if (held == SecretStoreLeftBehind::Held::Done) {
                marked = stamp;
                break;
            }
            // Not listed: nothing to remove it.
            if (held == SecretStoreLeftBehind::Held::NotListed) break;
            // A list that cannot be read makes no start remove anything, and no start sign in
            // by itself either.
            if (held == SecretStoreLeftBehind::Held::Unreadable) {
                unreadable = list->path() + " " + list->unreadableReason();
                break;
            }
            // The lock held past its bound (a hung process, or an older version removing an
            // entry inside it): an account the file does not list is nobody's to remove.
            if (held == SecretStoreLeftBehind::Held::Busy && !list->listedInFile(account)) {
                lockNeverHad = true;
                break;
            }
            // The file could not be written (a full disk, a read-only one, an I/O error): no
            // mark now, and no unlisting after the write either, so the next start would not
            // use it. Not written, and the keyring is not asked: said as the disk's doing.
            if (held == SecretStoreLeftBehind::Held::Busy &&
                listTroubleOf(error) != ListTrouble::Busy) {
                appLog(
                    "Keychain: {} is listed in {}, which could not be changed for the write "
                    "({}); the write is kept in memory for this run",
                    account.c_str(), list->path().c_str(), error.c_str());
                return writeAnswered(account, number, false, NotKept::ListNotWritten, error);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // Another removes it now (or the lock is held past the bound): written now, the
                // new item could be deleted after this run was told it is kept. Not written.
                appLog(
                    "Keychain: {} is being written or removed by another instance{}; the "
                    "write is kept in memory for this run",
                    account.c_str(), error.empty() ? std::string() : " (" + error + ")");
                return writeAnswered(account, number, false, NotKept::ListNotWritten,
                                     error.empty() ? kListEntryHeldByAnother : error);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // What the runtime folder's list holds of the account as the write begins: a listing there
    // since (a later sign-out) stands; the one before this write goes once it is kept.
    std::optional<Stamp> runtimeBefore;
    if (runtime) {
        // Read again: another instance's sign-out may have listed it there since this run's
        // start, which the list's copy in memory would not show.
        const Entries listedThere = runtime->entriesInFile();
        if (const auto entry = listedThere.find(account); entry != listedThere.end())
            runtimeBefore = entry->second;
    }
    // Said to the other instances before the keyring is asked, and then a removal of another
    // instance under way waited for (it began before this said its write, and may land after
    // it): a removal that begins from now on sees this write and is not made.
    // In each list's folder: a start removes what either list names, each by its own folder's
    // files.
    struct Calls {
        std::vector<SecretStoreLeftBehind*> saidIn;
        const std::string& account;
        void end() {
            for (SecretStoreLeftBehind* one : saidIn)
                one->endKeyringCall(SecretStoreLeftBehind::KeyringCall::Writing, account);
            saidIn.clear();
        }
        ~Calls() { end(); }
    } calls{{}, account};
    for (const auto& one : {list, runtime}) {
        if (!one) continue;
        std::string error;
        if (one->beginKeyringCall(SecretStoreLeftBehind::KeyringCall::Writing, account, &error)) {
            calls.saidIn.push_back(one.get());
        } else {
            appLog("Keychain: the write of {} could not be said to other instances: {}",
                   account.c_str(), error.c_str());
        }
    }
    const auto removalElsewhere = [&] {
        for (const auto& one : {list, runtime}) {
            if (one &&
                one->keyringCallElsewhere(SecretStoreLeftBehind::KeyringCall::Removing, account))
                return true;
        }
        return false;
    };
    const auto removalDeadline = std::chrono::steady_clock::now() + holdWait();
    while (removalElsewhere()) {
        if (std::chrono::steady_clock::now() >= removalDeadline) {
            appLog(
                "Keychain: another instance's removal of {} did not end within {} ms; the write "
                "is kept in memory for this run",
                account.c_str(), static_cast<long long>(holdWait().count()));
            calls.end();
            if (marked) {
                std::lock_guard<std::mutex> listLock(listMutex_);
                list->release(account, SecretStoreLeftBehind::HoldKind::Replacing, *marked, false,
                              nullptr, left());
            }
            return writeAnswered(account, number, false, NotKept::ListNotWritten,
                                 kListEntryHeldByAnother);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    NotKept whyNot = NotKept::Refused;
    std::string detail;
    bool kept = keep(&whyNot);
    // What follows the keyring's answer (the mark let go of, the kept point noted, the runtime
    // folder's entry taken off) waits for the lists' locks within one deadline of its own, as
    // long as the wait before the keyring: another instance's synced change on a slow disk holds
    // a lock for seconds, and a write that gave up on it would be told as not kept for nothing.
    // Past the deadline each lock is tried once (a hung holder costs one deadline, not one for
    // each step).
    const auto answeredDeadline = std::chrono::steady_clock::now() +
                                  (lockNeverHad ? std::chrono::milliseconds(0) : listingWait());
    const auto answeredLeft = [answeredDeadline] {
        return std::max(std::chrono::milliseconds{0},
                        std::chrono::ceil<std::chrono::milliseconds>(
                            answeredDeadline - std::chrono::steady_clock::now()));
    };
    std::lock_guard<std::mutex> listLock(listMutex_);
    // Listed by a sign-out this write's kept point could not be noted after (its entry stays
    // listed): the next start removes what this wrote.
    bool relisted = false;
    if (marked) {
        bool late = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late = signOuts_ != 0 && number <= lastSignOut_;
        }
        std::string error;
        switch (list->release(account, SecretStoreLeftBehind::HoldKind::Replacing, *marked,
                              kept && !late, &error, answeredLeft())) {
            case SecretStoreLeftBehind::Released::Done:
                break;
            case SecretStoreLeftBehind::Released::Relisted:
                // A sign-out listed it since: taken off below once the kept point is noted (that
                // sign-out began before it), else it stays listed.
                relisted = true;
                break;
            case SecretStoreLeftBehind::Released::TakenOver:
            case SecretStoreLeftBehind::Released::Busy:
                // The mark was lost (another took it for a holder that ended or hangs) or may
                // stay: the item may be deleted, or stays listed for good. Not kept, as far as the
                // person is told.
                if (kept) {
                    appLog(
                        "Keychain: {} was written, but its mark in {} was lost{}: it may not be "
                        "kept",
                        account.c_str(), list->path().c_str(),
                        error.empty() ? std::string() : " (" + error + ")");
                    kept = false;
                    whyNot = NotKept::ListNotWritten;
                    detail = error.empty() ? kListEntryHeldByAnother : error;
                }
                break;
        }
    }
    // The kept point noted, and an entry a sign-out begun before it listed meanwhile (a listing
    // that landed late, or one that landed before the keyring answered) taken off: what this
    // wrote is not what that sign-out signed out. An entry another's removal claims now is
    // waited for (its removal sees this write under way, and lets go).
    bool lateSignOut = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lateSignOut = signOuts_ != 0 && number <= lastSignOut_;
    }
    bool signedOutElsewhere = false;
    std::string keptPointLost;  // why the kept point could not be noted over a listed entry
    {
        std::lock_guard<std::mutex> lock(keptPointsMutex_);
        keptPoints_.erase(account);
    }
    if (kept && !lateSignOut) {
        std::string error;
        for (const auto& one : {list, runtime}) {
            // Noted whether or not its beginning could be: the kept point is what orders it.
            if (!one) continue;
            SecretStoreLeftBehind::AfterWrite after;
            SecretStoreLeftBehind::Generation point = 0;
            // A removal's claim is let go of within milliseconds once it sees this write under
            // way (it looks before its keyring call, and one already in its call was seen by this
            // write before the keyring was asked): waited for a moment, as a claim is before the
            // keyring is asked (at least a second), never past the deadline.
            const auto heldDeadline = std::chrono::steady_clock::now() +
                                      std::max(holdWait(), std::chrono::milliseconds(1000));
            for (;;) {
                after = one->writeKept(account, &error, answeredLeft(), &point);
                if (point != 0) {
                    std::lock_guard<std::mutex> lock(keptPointsMutex_);
                    (one == list ? keptPoints_[account].list : keptPoints_[account].runtime) =
                        point;
                }
                if (after != SecretStoreLeftBehind::AfterWrite::Held ||
                    answeredLeft().count() == 0 || std::chrono::steady_clock::now() >= heldDeadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            switch (after) {
                case SecretStoreLeftBehind::AfterWrite::Unlisted:
                    if (one == list) relisted = false;
                    if (one == runtime && runtimeBefore && !runtime->listedInFile(account))
                        runtimeBefore.reset();
                    break;
                case SecretStoreLeftBehind::AfterWrite::ListedSince:
                case SecretStoreLeftBehind::AfterWrite::Held:
                    // Listed by a sign-out that may be later (an older version's), or held by a
                    // removal past the deadline: it stays listed, and may be removed.
                    signedOutElsewhere = true;
                    break;
                case SecretStoreLeftBehind::AfterWrite::Busy:
                    // Not noted: a listing the file has now stays, and the next start removes
                    // what this wrote. Told as not kept, and why (the lock, the disk).
                    if (one->listedInFile(account))
                        keptPointLost = error.empty() ? one->path() : error;
                    break;
            }
        }
        if (!error.empty()) {
            appLog("Keychain: the write of {} could not be noted as kept: {}", account.c_str(),
                   error.c_str());
        }
    }
    if (kept && !lateSignOut && !keptPointLost.empty()) {
        appLog(
            "Keychain: {} was written, but stays listed: its keeping could not be noted ({}); "
            "it may not be kept",
            account.c_str(), keptPointLost.c_str());
        kept = false;
        whyNot = NotKept::ListNotWritten;
        detail = keptPointLost;
        relisted = false;
    }
    if (kept && !lateSignOut && (relisted || signedOutElsewhere)) {
        // Told as kept, what this wrote would be removed by the next start: the sign-out of
        // another instance stands, and the person is told it signed this out too.
        appLog(
            "Keychain: {} was written, but another instance's sign-out listed it and it could not "
            "be noted as kept after that sign-out began: it is signed out with it",
            account.c_str());
        kept = false;
        whyNot = NotKept::SignedOutElsewhere;
        detail.clear();
        relisted = false;
    }
    if (runtimeBefore && kept) {
        bool late = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late = signOuts_ != 0 && number <= lastSignOut_;
        }
        // The runtime folder's entry carries no mark of this write: taken off only while it is
        // still the one read as the write began and nobody holds it. Otherwise another's removal
        // may have taken (or may take) what this wrote, or the entry stays listed: the next
        // start would not sign in with it. Not kept, as far as the person is told.
        std::string error;
        if (!late && !runtime->unlistIf(account, *runtimeBefore, &error, {}, answeredLeft())) {
            appLog("Keychain: {} was written, but stays listed in {}{}: it may not be kept",
                   account.c_str(), runtime->path().c_str(),
                   error.empty() ? std::string() : " (" + error + ")");
            kept = false;
            whyNot = NotKept::ListNotWritten;
            detail = error.empty() ? kListEntryHeldByAnother : error;
        }
    }
    if (kept && unreadable.empty() && runtime && runtime->unreadable())
        unreadable = runtime->path() + " " + runtime->unreadableReason();
    if (kept && !unreadable.empty()) {
        // Kept by the keyring, but no start signs in with it while the list cannot be read:
        // not kept, as far as the person is told, and told why.
        appLog(
            "Keychain: {} was written, but the sign-out list {}: no start signs in with it until "
            "the list is repaired",
            account.c_str(), unreadable.c_str());
        kept = false;
        whyNot = NotKept::ListUnreadable;
        detail = unreadable;
    }
    bool off = false;
    WriteOutcome outcome = decideWrite(number, kept, whyNot, &off, detail);
    // Not listed as it began: a listing since is a later sign-out's, and stands.
    if (relisted && outcome.kept == Kept::Lasting) outcome.kept = Kept::LastingBeforeSignOut;
    if (kept) noteWritten(account);
    return outcome;
}

void SignInCredentials::noteWritten(const std::string& account) {
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) return;
    const Stamp last = list->lastListed(account);
    std::lock_guard<std::mutex> lock(mutex_);
    writtenAsOf_[account] = last;
}

std::chrono::milliseconds SignInCredentials::listingWait() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listingWait_;
}

void SignInCredentials::setListingWait(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    listingWait_ = bound;
}

std::chrono::milliseconds SignInCredentials::holdWait() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holdWait_;
}

void SignInCredentials::setHoldWait(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWait_ = bound;
}

bool SignInCredentials::keptPartOfSignIn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptPart_;
}

void SignInCredentials::keyringUnlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = false;
}

SignInCredentials::SignOutStart SignInCredentials::signOutStartsNow() const {
    // The order of writes in the lists' notes, read without their locks (as the window reads the
    // list): a write another instance notes as kept from now on is after it.
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    const std::shared_ptr<SecretStoreLeftBehind> runtime = runtimeList();
    SignOutStart start;
    start.list = list ? list->generation() : 0;
    start.runtime = runtime ? runtime->generation() : 0;
    return start;
}

std::optional<SignInCredentials::SignOutStart> SignInCredentials::signOutStart(
    std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signOuts_ == 0 || mark != lastSignOut_) return std::nullopt;
    return SignOutStart{signOutGeneration_, runtimeSignOutGeneration_};
}

SignInCredentials::SignOutStart SignInCredentials::keptPoint(const std::string& account) const {
    std::lock_guard<std::mutex> lock(keptPointsMutex_);
    const auto point = keptPoints_.find(account);
    return point == keptPoints_.end() ? SignOutStart{} : point->second;
}

void SignInCredentials::signOutBegan(std::uint64_t mark, std::optional<SignOutStart> from) {
    const SignOutStart start = from ? *from : signOutStartsNow();
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Ended) return;
    signOutGeneration_ = start.list;
    runtimeSignOutGeneration_ = start.runtime;
    writtenSinceSignOut_.clear();
    lastSignOut_ = mark;
    ++signOuts_;
    // The next sign-in is another: what it keeps is told afresh.
    notKeptTold_ = false;
    keptPart_ = false;
    state_ = State::SigningOut;
    listingDue_ = true;
    listed_.reset();
    listedInRuntime_ = false;
    runtimeNotFound_ = false;
    listingError_.clear();
    signOutEntries_.clear();
    runtimeEntries_.clear();
}

bool SignInCredentials::listingDoneWait(std::unique_lock<std::mutex>& lock,
                                        std::chrono::milliseconds bound) {
    return listingDone_.wait_for(lock, bound, [this] { return !listingDue_; });
}

bool SignInCredentials::listForSignOut(const std::vector<std::string>& accounts, std::uint64_t mark,
                                       std::string* error, std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Listed once: by the window's step, or by the removal where that step listed nothing.
        if (signOuts_ != 0 && mark == lastSignOut_ && listed_) {
            if (!*listed_ && error) *error = listingError_;
            return *listed_;
        }
    }
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    const std::shared_ptr<SecretStoreLeftBehind> runtime = runtimeList();
    Entries entries;
    Entries runtimeEntries;
    std::string why;
    bool written = false;
    SecretStoreLeftBehind::Generation began = 0;
    SecretStoreLeftBehind::Generation runtimeBegan = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        began = signOutGeneration_;
        runtimeBegan = runtimeSignOutGeneration_;
    }
    // Left out as written since the sign-out began (another instance's sign-in).
    std::set<std::string> writtenSince;
    if (!list) {
        why = "no left-behind list was given";
    } else {
        written = list->add(accounts, &why, &entries, bound, began, &writtenSince);
    }
    bool inRuntime = false;
    bool runtimeFound = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runtimeFound = runtimeFoundByEveryStart_;
    }
    bool runtimeNotFound = false;
    if (!written && runtime && !runtimeFound && !accounts.empty()) {
        // A start that does not look there (one without XDG_RUNTIME_DIR) would sign in with what
        // it lists: relied on by some starts only, it would be said as safe when it is not.
        runtimeNotFound = true;
        why += "; not listed in " + runtime->path() +
               " either: a start without XDG_RUNTIME_DIR would not look there";
    } else if (!written && runtime && !accounts.empty()) {
        // The list's own file could not take it: the runtime folder's list, which every start
        // reads as well, keeps starts off what the removals cannot remove.
        std::string runtimeWhy;
        inRuntime = runtime->add(accounts, &runtimeWhy, &runtimeEntries, bound, runtimeBegan,
                                 &writtenSince);
        if (inRuntime) {
            appLog("Keychain: the sign-out's listing went to {} instead ({})",
                   runtime->path().c_str(), why.c_str());
        } else {
            why += "; " + runtimeWhy;
        }
    }
    if (error) *error = why;
    std::lock_guard<std::mutex> lock(mutex_);
    if (signOuts_ != 0 && mark == lastSignOut_) {
        listed_ = written || inRuntime;
        listedInRuntime_ = inRuntime;
        runtimeNotFound_ = runtimeNotFound;
        writtenSinceSignOut_ = std::move(writtenSince);
        listingError_ = written ? std::string() : why;
        signOutEntries_ = std::move(entries);
        runtimeEntries_ = std::move(runtimeEntries);
        listingDue_ = false;
        listingDone_.notify_all();
    }
    return written || inRuntime;
}

std::optional<bool> SignInCredentials::listedForSignOut(std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signOuts_ == 0 || mark != lastSignOut_) return std::nullopt;
    return listed_;
}

std::optional<SignInCredentials::Listing> SignInCredentials::signOutListing(
    std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signOuts_ == 0 || mark != lastSignOut_ || !listed_) return std::nullopt;
    Listing listing;
    listing.written = *listed_;
    listing.runtimeFolder = listedInRuntime_;
    listing.runtimeFolderNotFound = runtimeNotFound_;
    listing.error = listingError_;
    return listing;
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

SignInCredentials::Claim SignInCredentials::claimForRemoval(const std::string& account,
                                                            std::uint64_t mark) {
    {
        // The listing under way holds the list's mutex across its write and sync (a slow disk):
        // the removal does not wait for it, and goes unclaimed.
        std::lock_guard<std::mutex> lock(mutex_);
        if (signOuts_ == 0 || mark != lastSignOut_) return Claim::Gone;
        if (listingDue_ || signOutEntries_.count(account) == 0) return Claim::NotListed;
    }
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signOuts_ == 0 || mark != lastSignOut_) return Claim::Gone;
        // Not listed by this sign-out (its listing failed): removed all the same, unclaimed.
        if (signOutEntries_.count(account) == 0) return Claim::NotListed;
    }
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) return Claim::NotListed;
    std::string error;
    Stamp stamp = 0;
    // Whatever its stamp: a later listing (another instance's sign-out) is as much this
    // removal's to do.
    switch (list->hold(account, SecretStoreLeftBehind::HoldKind::Claimed, std::nullopt, &stamp,
                       &error)) {
        case SecretStoreLeftBehind::Held::Done: {
            std::lock_guard<std::mutex> lock(mutex_);
            signOutClaims_[account] = stamp;
            return Claim::Claimed;
        }
        case SecretStoreLeftBehind::Held::NotListed:
            // Taken off since: a sign-in kept since (another instance's) stands.
            return Claim::Gone;
        case SecretStoreLeftBehind::Held::HeldByAnother:
            return Claim::HeldByAnother;
        case SecretStoreLeftBehind::Held::HeldHere:
            // This run's own write under way: the store's queue puts the removal after it, and
            // the removal leaves alone what was written since the sign-out began.
            return Claim::NotListed;
        case SecretStoreLeftBehind::Held::Busy:
        case SecretStoreLeftBehind::Held::Unreadable:
            break;
    }
    appLog("Keychain: {} could not be claimed in {}: {}; it is removed all the same",
           account.c_str(), list->path().c_str(), error.c_str());
    return Claim::NotListed;
}

bool SignInCredentials::removalFound(const std::string& account, Left left, std::uint64_t mark) {
    {
        // Nothing of it in either list, and no claim: the list's mutex is not waited for (a
        // listing under way holds it across its write and sync, on a slow disk for seconds).
        std::lock_guard<std::mutex> lock(mutex_);
        if (signOutClaims_.count(account) == 0 && signOutEntries_.count(account) == 0 &&
            runtimeEntries_.count(account) == 0)
            return false;
    }
    std::lock_guard<std::mutex> listLock(listMutex_);
    Stamp stamp = 0;
    std::optional<Stamp> claimed;
    bool unlist = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto claim = signOutClaims_.find(account); claim != signOutClaims_.end()) {
            claimed = claim->second;
            signOutClaims_.erase(claim);
        }
        if (sight_ != Sight::Keyring || left != Left::Nothing) unlist = false;
        // A later sign-out lists the account itself: what this one found is older than that.
        if (signOuts_ != 0 && mark != lastSignOut_) unlist = false;
        const auto entry = signOutEntries_.find(account);
        // Not listed by this sign-out (its listing failed): an entry in the file is another's.
        if (entry == signOutEntries_.end())
            unlist = false;
        else
            stamp = entry->second;
    }
    // Listed in the runtime folder's list instead: unlisted there once nothing is left, while
    // the entry is still this sign-out's.
    std::optional<Stamp> runtimeStamp;
    std::shared_ptr<SecretStoreLeftBehind> runtime;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = runtimeEntries_.find(account);
        if (entry != runtimeEntries_.end() && sight_ == Sight::Keyring && left == Left::Nothing &&
            signOuts_ != 0 && mark == lastSignOut_) {
            runtimeStamp = entry->second;
            runtime = runtimeList_;
        }
    }
    if (runtime && runtimeStamp) {
        std::string error;
        runtime->unlistIf(account, *runtimeStamp, &error);
        if (!error.empty()) {
            appLog("Keychain: {} could not be taken off {}: {}", account.c_str(),
                   runtime->path().c_str(), error.c_str());
        }
    }
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (claimed && list) {
        std::string error;
        const auto released = list->release(account, SecretStoreLeftBehind::HoldKind::Claimed,
                                            *claimed, unlist, &error);
        if (!error.empty()) {
            appLog("Keychain: {} could not be let go of in {}: {}", account.c_str(),
                   list->path().c_str(), error.c_str());
        }
        return unlist && released == SecretStoreLeftBehind::Released::Done;
    }
    if (!unlist) return false;
    return unlistEntry(account, stamp);
}

bool SignInCredentials::writtenElsewhereSince(const std::string& account, std::uint64_t mark,
                                              bool kept) const {
    std::shared_ptr<SecretStoreLeftBehind> list;
    std::shared_ptr<SecretStoreLeftBehind> runtime;
    SecretStoreLeftBehind::Generation began = 0;
    SecretStoreLeftBehind::Generation runtimeBegan = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signOuts_ == 0 || mark != lastSignOut_) return false;
        if (!kept && writtenSinceSignOut_.count(account) != 0) return true;
        list = list_;
        runtime = runtimeList_;
        began = signOutGeneration_;
        runtimeBegan = runtimeSignOutGeneration_;
    }
    return (list && list->writeBegan(account, kept) > began) ||
           (runtime && runtime->writeBegan(account, kept) > runtimeBegan);
}

void SignInCredentials::releaseClaim(const std::string& account) {
    {
        // No claim (a removal made unclaimed): nothing to wait for.
        std::lock_guard<std::mutex> lock(mutex_);
        if (signOutClaims_.count(account) == 0) return;
    }
    std::lock_guard<std::mutex> listLock(listMutex_);
    std::optional<Stamp> claimed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto claim = signOutClaims_.find(account);
        if (claim == signOutClaims_.end()) return;
        claimed = claim->second;
        signOutClaims_.erase(claim);
    }
    if (const std::shared_ptr<SecretStoreLeftBehind> list = this->list())
        list->release(account, SecretStoreLeftBehind::HoldKind::Claimed, *claimed, false, nullptr);
}

bool SignInCredentials::leftoverFound(const std::string& account, Left left, Stamp stamp) {
    std::lock_guard<std::mutex> listLock(listMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sight_ != Sight::Keyring || left != Left::Nothing) return false;
    }
    return unlistEntry(account, stamp);
}

bool SignInCredentials::unlistEntry(const std::string& account, Stamp stamp) {
    const std::shared_ptr<SecretStoreLeftBehind> list = this->list();
    if (!list) return true;
    std::string error;
    // Not while another instance says a write of it is under way: what the keyring was seen to
    // hold (nothing) may be that write's by now, which it takes off itself once kept.
    const bool unlisted = list->unlistIf(account, stamp, &error, [&] {
        return !list->keyringCallElsewhere(SecretStoreLeftBehind::KeyringCall::Writing, account);
    });
    if (!error.empty()) {
        appLog("Keychain: {} could not be taken off {}: {}", account.c_str(), list->path().c_str(),
               error.c_str());
    }
    return unlisted;
}

bool SignInCredentials::removeLeftover(const std::string& account, Stamp stamp,
                                       const std::function<Left()>& removeAndCheck,
                                       std::chrono::milliseconds bound,
                                       std::shared_ptr<SecretStoreLeftBehind> from) {
    if (!seesKeyring()) return false;
    const std::shared_ptr<SecretStoreLeftBehind> list = from ? from : this->list();
    if (!list) return false;
    std::string error;
    SecretStoreLeftBehind::Held held;
    {
        // Claimed only while the entry is still the one the start read, and nobody live holds
        // it: a sign-out since (listed anew) or a sign-in since (unlisted, or being written) is
        // left alone.
        std::lock_guard<std::mutex> listLock(listMutex_);
        held = list->hold(account, SecretStoreLeftBehind::HoldKind::Claimed, stamp, nullptr, &error,
                          bound);
    }
    if (held != SecretStoreLeftBehind::Held::Done) {
        if (!error.empty()) {
            appLog("Keychain: what an earlier sign-out left of {} stays listed in {}: {}",
                   account.c_str(), list->path().c_str(), error.c_str());
        }
        return false;
    }
    // Said to the other instances first; a write of another instance under way (begun before
    // this said its removal, over an entry listed after it looked) is left to what it finds.
    const bool calling =
        list->beginKeyringCall(SecretStoreLeftBehind::KeyringCall::Removing, account, &error);
    if (!calling) {
        appLog("Keychain: the removal of {} could not be said to other instances: {}",
               account.c_str(), error.c_str());
    }
    if (list->keyringCallElsewhere(SecretStoreLeftBehind::KeyringCall::Writing, account)) {
        if (calling) list->endKeyringCall(SecretStoreLeftBehind::KeyringCall::Removing, account);
        appLog(
            "Keychain: what an earlier sign-out left of {} is being written over by another "
            "instance; left to that write",
            account.c_str());
        std::lock_guard<std::mutex> listLock(listMutex_);
        list->release(account, SecretStoreLeftBehind::HoldKind::Claimed, stamp, false, nullptr,
                      bound);
        return false;
    }
    error.clear();
    // The keyring's removal, and its dialog, without the file's lock.
    const bool nothingLeft = removeAndCheck() == Left::Nothing && seesKeyring();
    if (calling) list->endKeyringCall(SecretStoreLeftBehind::KeyringCall::Removing, account);
    std::lock_guard<std::mutex> listLock(listMutex_);
    const auto released = list->release(account, SecretStoreLeftBehind::HoldKind::Claimed, stamp,
                                        nothingLeft, &error, bound);
    if (!error.empty()) {
        appLog("Keychain: what an earlier sign-out left of {} stays listed in {}: {}",
               account.c_str(), list->path().c_str(), error.c_str());
    }
    return nothingLeft && released == SecretStoreLeftBehind::Released::Done;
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
