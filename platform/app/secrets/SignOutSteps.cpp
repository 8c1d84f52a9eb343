#include "platform/app/secrets/SignOutSteps.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/app/AppLog.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"

namespace platform {

SignOutSafety::SignOutSafety(std::vector<std::string> accounts)
    : waiting_(accounts.begin(), accounts.end()) {}

void SignOutSafety::whenSafe(std::function<void(const Safe&)> then) {
    std::unique_lock<std::mutex> lock(mutex_);
    then_ = std::move(then);
    tellIfSafe(lock);
}

void SignOutSafety::listed(bool written, bool runtimeFolder) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!written) return;
    listed_ = true;
    runtimeFolder_ = runtimeFolder;
    tellIfSafe(lock);
}

void SignOutSafety::gone(const std::string& account) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.erase(account);
    tellIfSafe(lock);
}

bool SignOutSafety::safe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listed_ || waiting_.empty();
}

void SignOutSafety::tellIfSafe(std::unique_lock<std::mutex>& lock) {
    if (told_ || !then_ || !(listed_ || waiting_.empty())) return;
    told_ = true;
    Safe safe;
    safe.removed = waiting_.empty();
    safe.listed = listed_;
    safe.runtimeFolder = listed_ && runtimeFolder_;
    std::function<void(const Safe&)> then = std::move(then_);
    lock.unlock();
    then(safe);
}

std::uint64_t SignOutSteps::begin(const std::vector<std::string>& accounts) {
    // Where the sign-out begins in the order of every instance's writes, first of all: a write
    // another instance notes as kept from here on is that sign-in's, never this sign-out's.
    const SignInCredentials::SignOutStart from = store_.credentials().signOutStartsNow();
    // The removal that follows acts on what the keyring is now, not at the start.
    store_.lookAgain();
    for (const std::string& account : accounts) store_.forget(account);
    const std::uint64_t mark = store_.writeMark();
    store_.credentials().signOutBegan(mark, from);
    return mark;
}

std::vector<std::string> SignOutSteps::accountsOf(const std::vector<std::string>& accounts,
                                                  std::uint64_t mark) const {
    std::vector<std::string> names;
    for (const std::string& account : accounts) {
        if (!store_.writtenSince(account, mark)) names.push_back(account);
    }
    return names;
}

bool SignOutSteps::list(const std::vector<std::string>& accounts, std::uint64_t mark,
                        std::chrono::milliseconds bound, SignOutSafety* safety) {
    SignInCredentials& owner = store_.credentials();
    std::string error;
    const bool written = owner.listForSignOut(accountsOf(accounts, mark), mark, &error, bound);
    const std::optional<SignInCredentials::Listing> listing = owner.signOutListing(mark);
    const bool runtimeFolder = listing && listing->runtimeFolder;
    if (safety) safety->listed(written, runtimeFolder);
    if (written) return true;
    appLog(
        "Keychain: the sign-out could not list its credentials ({}); its removals go on, and what "
        "they cannot remove may be used at the next start",
        error.c_str());
    return false;
}

SignOutResult SignOutSteps::remove(const std::vector<std::string>& accounts, std::uint64_t mark,
                                   const PromptOpen& promptOpen, SignOutSafety* safety) {
    using Held = SecretStore::Held;
    using Removal = SecretStore::Removal;
    using Cause = SignOutResult::Cause;
    SignOutResult result;
    result.mark = mark;
    const std::vector<std::string> names = accountsOf(accounts, mark);
    // Written since the sign-out began (a sign-in since): not the sign-out's to make safe.
    if (safety) {
        for (const std::string& account : accounts) {
            if (std::find(names.begin(), names.end(), account) == names.end())
                safety->gone(account);
        }
    }
    SignInCredentials& owner = store_.credentials();
    // The listing's outcome, once it is done (waited for where it is under way, made here
    // where it has not begun): what the person is told of what stays.
    bool listingKnown = false;
    const auto learnListing = [&] {
        if (listingKnown) return;
        listingKnown = true;
        if (list(names, mark, SecretStoreLeftBehind::kLockBound, safety)) {
            const std::optional<SignInCredentials::Listing> listing = owner.signOutListing(mark);
            if (listing && listing->runtimeFolder) {
                result.listedInRuntimeFolder = true;
                result.listError = listing->error;
                // A list that cannot be read keeps every start off until it is repaired,
                // whatever the runtime folder's list says: that is what follows.
                result.listUnreadable = owner.list() && owner.list()->unreadable();
            }
            return;
        }
        result.listed = false;
        result.listWritten = false;
        const std::optional<SignInCredentials::Listing> listing = owner.signOutListing(mark);
        if (listing) {
            result.listError = listing->error;
            result.runtimeFolderNotFound = listing->runtimeFolderNotFound;
        }
        result.listUnreadable = owner.list() && owner.list()->unreadable();
    };

    // Removes one account; what the keyring still keeps of it, Nothing when a sign-in since
    // wrote it (the new item is not this sign-out's). Why something stays goes to whyLeft.
    std::map<std::string, Cause> whyLeft;
    // Seen gone before the listing was done (unclaimed): looked at again once it is, claimed,
    // rather than left for the next start.
    std::set<std::string> goneBeforeListed;
    const auto removeOne = [&](const std::string& account) {
        // Claimed first (a short change of the list's file): no other instance's write lands
        // between the removal and the unlisting. One that writes it now decides what stays.
        using Claim = SignInCredentials::Claim;
        const Claim claim = owner.claimForRemoval(account, mark);
        if (claim == Claim::Gone) {
            // Taken off since by a sign-in kept since: listed first, so the sign-out was safe.
            if (safety) safety->gone(account);
            return Held::Nothing;
        }
        if (claim == Claim::HeldByAnother) {
            appLog(
                "Keychain: {} is being written or removed by another instance; it stays listed "
                "until that is done",
                account.c_str());
            return Held::Nothing;
        }
        // Let go of on every way out (removalFound() lets go of it first where it is reached).
        struct LetGo {
            SignInCredentials& owner;
            const std::string& account;
            ~LetGo() { owner.releaseClaim(account); }
        } letGo{owner, account};
        // Unclaimed (the listing under way, failed, or leaving it out): another instance's
        // sign-in begun since the sign-out began is not this sign-out's to delete. Looked at right
        // before the removal.
        if (claim != Claim::Claimed && owner.writtenElsewhereSince(account, mark)) {
            // Kept there: the keyring's item is that sign-in's, and what this sign-out signed
            // out is gone from it. Still under way: what it holds may yet be this sign-out's,
            // which the listing covers (it leaves out only a write seen kept).
            const bool kept = owner.writtenElsewhereSince(account, mark, true);
            appLog(
                "Keychain: {} was {} by another instance since the sign-out began; left as it is",
                account.c_str(), kept ? "written" : "being written");
            if (kept) {
                if (safety) safety->gone(account);
                return Held::Nothing;
            }
            whyLeft[account] = Cause::WrittenElsewhere;
            return Held::Unknown;
        }
        // Said to the other instances before the keyring is asked, then a write of another
        // instance under way looked for: one that began before this said its removal may land
        // before the removal does, and what it writes is that sign-in's (a write that begins
        // from now on sees this removal and waits for it). The listing covers what stays.
        const std::shared_ptr<SecretStoreLeftBehind> list = owner.list();
        bool calling = false;
        // Said until the removal's check and its claim's release are done (a write that begins
        // meanwhile waits, rather than land between the removal's check and its unlisting).
        struct EndCall {
            const std::shared_ptr<SecretStoreLeftBehind>& list;
            const bool& calling;
            const std::string& account;
            ~EndCall() {
                if (calling)
                    list->endKeyringCall(SecretStoreLeftBehind::KeyringCall::Removing, account);
            }
        } endCall{list, calling, account};
        if (list) {
            std::string callError;
            calling = list->beginKeyringCall(SecretStoreLeftBehind::KeyringCall::Removing, account,
                                             &callError);
            if (!calling) {
                appLog("Keychain: the removal of {} could not be said to other instances: {}",
                       account.c_str(), callError.c_str());
            }
            if (list->keyringCallElsewhere(SecretStoreLeftBehind::KeyringCall::Writing, account)) {
                appLog(
                    "Keychain: {} is being written by another instance; left as it is, and "
                    "listed",
                    account.c_str());
                whyLeft[account] = Cause::WrittenElsewhere;
                return Held::Unknown;
            }
        }
        // Kept by another instance after the sign-out began (its kept point in the note, which
        // a write notes before it stops saying its call): that sign-in's, whatever the listing
        // did. Looked at once this removal is said, so that no such write ends unseen between
        // the look and the removal.
        if (owner.writtenElsewhereSince(account, mark, true)) {
            appLog(
                "Keychain: {} was written by another instance since the sign-out began; left "
                "as it is",
                account.c_str());
            if (safety) safety->gone(account);
            return Held::Nothing;
        }
        std::string error;
        const Removal removal = store_.removeUnlessWrittenSince(account, mark, &error);
        if (removal == Removal::Superseded) {
            if (safety) safety->gone(account);  // a sign-in since: not this sign-out's
            return Held::Nothing;
        }
        const bool failed = removal == Removal::Failed;
        const bool removalNotAnswered = failed && SecretStore::notAnswered(error);
        const bool requestOpen = failed && SecretStore::requestOpen(error);
        if (failed) {
            appLog("Error in deleting key:{}", account.c_str());
            appLog("Keychain removal of {} failed: {}", account.c_str(), error.c_str());
        }
        // It may have gone all the same (a removal that failed after it took effect).
        std::string heldError;
        const Held held = store_.held(account, &heldError);
        if (!failed) error = heldError;
        if (store_.writtenSince(account, mark)) {
            if (safety) safety->gone(account);
            return Held::Nothing;
        }
        // Seen gone: safe whatever the listing does. Told before the list is changed, which
        // may wait behind a slow listing.
        if (held == Held::Nothing && owner.seesKeyring()) {
            if (safety) safety->gone(account);
            if (!owner.listedForSignOut(mark)) goneBeforeListed.insert(account);
        }
        // A store that cannot see the keyring knows nothing of what it holds: the account stays,
        // and the keyring was never asked, which is what the person is told.
        if (!owner.seesKeyring()) {
            whyLeft[account] = Cause::NotSeen;
            return Held::Unknown;
        }
        // The cause a person is told: a locked item waits for the unlock; a removal that failed
        // is the keyring's failure (or its silence); a removal that went but could not be
        // checked is said as such.
        if (requestOpen)
            whyLeft[account] = Cause::RequestOpen;
        else if (held == Held::Locked || held == Held::Hidden)
            whyLeft[account] = Cause::Locked;
        else if (failed)
            whyLeft[account] = removalNotAnswered ? Cause::NotAnswered : Cause::Failed;
        else if (held == Held::Unknown)
            whyLeft[account] =
                SecretStore::notAnswered(heldError) ? Cause::NotChecked : Cause::CheckFailed;
        else
            whyLeft[account] = Cause::Failed;
        switch (failed ? Held::Nothing : held) {
            case Held::Nothing:
                break;
            case Held::Locked:
                appLog("Error in deleting key:{}", account.c_str());
                appLog("Keychain removal of {} left it in the keyring, locked", account.c_str());
                break;
            case Held::Readable:
                appLog("Error in deleting key:{}", account.c_str());
                appLog("Keychain removal of {} left it in the keyring", account.c_str());
                break;
            case Held::Unknown:
            case Held::Hidden:
                appLog("Error in deleting key:{}", account.c_str());
                appLog("Keychain removal of {} could not be checked: {}", account.c_str(),
                       error.c_str());
                break;
        }
        owner.removalFound(account, SecretStore::leftOf(held), mark);
        return held;
    };

    std::vector<std::string> left;
    std::vector<std::string> locked;
    // What may be in the keyring out of sight (its default collection locked, and a keyring
    // that leaves a locked collection's items out of a search) is unlocked as what is seen
    // locked is, and told as what may remain.
    std::set<std::string> hidden;
    for (const std::string& account : names) {
        const Held held = removeOne(account);
        if (held == Held::Nothing) continue;
        left.push_back(account);
        if (held == Held::Locked || held == Held::Hidden) locked.push_back(account);
        if (held == Held::Hidden) hidden.insert(account);
    }
    result.seen = hidden.empty();
    // The removals went at once; the listing's outcome is what the person is told of what
    // stays (and, where nothing stays, that the list could not be written).
    learnListing();
    // Unclaimed then, a write of another instance may have landed since the look: looked at
    // again now that the entries are written, and taken off only when that look finds nothing
    // and, as the entry goes (under the list's lock), no other instance says a write of it is
    // under way (one that began after this look says so before its keyring call, and one that
    // ended since took the entry off itself). No claim: on a slow disk a claim and its release
    // are two synced changes, each holding the lock (and the entry) for seconds that a sign-in
    // of another instance would wait through.
    if (owner.listedForSignOut(mark).value_or(false)) {
        for (const std::string& account : goneBeforeListed) {
            if (store_.writtenSince(account, mark)) continue;
            std::string error;
            const Held held = store_.held(account, &error);
            if (store_.writtenSince(account, mark)) continue;
            owner.removalFound(account, SecretStore::leftOf(held), mark);
        }
    }
    if (left.empty()) {
        owner.signOutEnded(mark, false);
        return result;
    }

    if (!locked.empty()) {
        std::string error;
        // Everything this sign-out may leave is listed by now: the person can be told what
        // stays while the prompt waits, and nothing is lost by not waiting for it.
        const auto opened = [&] {
            owner.keyringDialog(SignInCredentials::Dialog::UnlockPrompt);
            if (!promptOpen) return;
            SignOutResult waiting = result;
            waiting.removed = false;
            waiting.cause = Cause::PromptOpen;
            promptOpen(waiting);
        };
        const auto unlocked = store_.unlockWatchingPrompt(locked, &error, opened);
        // Answered, dismissed or given up on: nothing of this sign-out's waits on it now (one
        // left open past its bound is the person's).
        owner.keyringDialog(SignInCredentials::Dialog::None);
        if (unlocked == SecretStore::Unlocked::Done) {
            std::vector<std::string> still;
            whyLeft.clear();
            hidden.clear();
            for (const std::string& account : left) {
                const Held held = removeOne(account);
                if (held == Held::Nothing) continue;
                still.push_back(account);
                if (held == Held::Hidden) hidden.insert(account);
            }
            left = std::move(still);
            result.seen = hidden.empty();
        } else {
            appLog("Keychain: the keyring stayed locked at sign-out: {}", error.c_str());
            Cause cause = Cause::Locked;  // the prompt dismissed, or none could be shown
            if (unlocked == SecretStore::Unlocked::NotAnswered) {
                cause = SecretStore::promptNotAnswered(error) ? Cause::PromptNotAnswered
                                                              : Cause::NotAnswered;
            }
            if (unlocked == SecretStore::Unlocked::Failed) cause = Cause::UnlockFailed;
            // Items the keyring keeps locked in an open collection until this program is
            // allowed to use them: the person turned that request down (no password asked).
            if (unlocked == SecretStore::Unlocked::Refused && SecretStore::accessRefused(error))
                cause = Cause::AccessRefused;
            if (unlocked == SecretStore::Unlocked::Refused &&
                SecretStore::accessRefusedAtStart(error))
                cause = Cause::AccessRefusedAtStart;
            for (const std::string& account : locked) whyLeft[account] = cause;
        }
    }
    if (left.empty()) {
        result.cause = Cause::None;
        owner.signOutEnded(mark, false);
        return result;
    }
    owner.signOutEnded(mark, true);
    // One cause told for all: the first of these that holds for an account left. A run that
    // could not see the keyring never asked it, so none of the keyring's own answers applies.
    result.cause = Cause::Failed;
    for (const Cause cause :
         {Cause::NotSeen, Cause::RequestOpen, Cause::PromptNotAnswered, Cause::AccessRefused,
          Cause::AccessRefusedAtStart, Cause::Locked, Cause::UnlockFailed, Cause::NotAnswered,
          Cause::Failed, Cause::NotChecked, Cause::CheckFailed, Cause::WrittenElsewhere}) {
        const bool found = std::any_of(left.begin(), left.end(), [&](const std::string& account) {
            const auto it = whyLeft.find(account);
            return it != whyLeft.end() && it->second == cause;
        });
        if (found) {
            result.cause = cause;
            break;
        }
    }
    result.removed = false;
    const std::string listPath = owner.list() ? owner.list()->path() : std::string("the list");
    // Named as left in the keyring: what it was seen to keep, or failed to remove. What could
    // only not be checked (a locked collection that may hide it) stays listed, and is named as
    // such where it is all that is left.
    std::string joined;
    for (const std::string& account : left) {
        const auto why = whyLeft.find(account);
        const bool unchecked = why != whyLeft.end() && (why->second == Cause::NotChecked ||
                                                        why->second == Cause::CheckFailed);
        if (!unchecked) joined += (joined.empty() ? "" : ", ") + account;
    }
    if (joined.empty()) {
        for (const std::string& account : left) joined += (joined.empty() ? "" : ", ") + account;
    }
    if (result.cause == Cause::NotSeen) {
        appLog(
            "Keychain: this run could not see the keyring, which may still hold {} of an earlier "
            "start; {}",
            joined.c_str(),
            result.listed ? "listed in " + listPath + ", not used again"
                          : std::string("not listed: the next start may sign in with them"));
    } else if (result.listUnreadable) {
        appLog(
            "Keychain: sign-out left {} in the keyring, not listed: {} cannot be read or trusted, "
            "and no start signs in by itself until it is repaired",
            joined.c_str(), listPath.c_str());
    } else if (result.listed) {
        appLog("Keychain: sign-out left {} in the keyring; listed in {}, not used again",
               joined.c_str(),
               result.listedInRuntimeFolder && owner.runtimeList()
                   ? owner.runtimeList()->path().c_str()
                   : listPath.c_str());
    } else {
        appLog(
            "Keychain: sign-out left {} in the keyring, not listed: the next start may sign in "
            "with them",
            joined.c_str());
    }
    return result;
}

}  // namespace platform
