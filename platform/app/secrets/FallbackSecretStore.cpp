#include "platform/app/secrets/FallbackSecretStore.h"

#include <algorithm>

#include "platform/app/AppLog.h"
#include "platform/app/SecretWipe.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"

namespace platform {

FallbackSecretStore::FallbackSecretStore(std::shared_ptr<SecretStore> lasting, Work work,
                                         std::optional<std::map<std::string, std::string>> known,
                                         SignInCredentials::Sight sight)
    : SecretStore(sight), lasting_(std::move(lasting)), ownThread_(work == Work::OwnThread) {
    if (known) {
        complete_ = true;
        for (auto& [account, secret] : *known) {
            entries_[account].secret = std::move(secret);
            wipeSecret(secret);  // what a move leaves in a short string's own buffer
        }
    }
    if (ownThread_) {
        worker_ = std::thread([this] { workLoop(); });
        workerId_ = worker_.get_id();
    }
}

FallbackSecretStore::~FallbackSecretStore() {
    if (ownThread_) {
        // Queued work refers to this store; each piece is bounded by the lasting store's own
        // limits.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        worker_.join();
    }
    for (auto& [account, entry] : entries_) drop(entry.secret);
}

void FallbackSecretStore::readIn(std::map<std::string, std::string> items, Unread unread) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [account, secret] : items) {
        Entry& entry = entries_[account];
        if (entry.changed == 0) {
            drop(entry.secret);
            entry.secret = std::move(secret);
        }
        wipeSecret(secret);  // what a move leaves in a short string's own buffer, or unused
    }
    unread_ = std::move(unread);
}

SecretStore::Unread FallbackSecretStore::unreadAtStart() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unread_;
}

void FallbackSecretStore::drop(std::optional<std::string>& secret) {
    if (secret) wipeSecret(*secret);
    secret.reset();
}

void FallbackSecretStore::workLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, with nothing left
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
        if (--pending_ == 0) idle_.notify_all();
    }
}

void FallbackSecretStore::run(std::function<void()> work, bool wait) {
    if (!ownThread_ || std::this_thread::get_id() == workerId_) {
        work();
        return;
    }
    if (!wait) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pending_;
            queue_.push_back(std::move(work));
        }
        queued_.notify_one();
        return;
    }
    // After everything queued before it, and on the store's thread, so that the lasting store
    // sees one call at a time.
    auto done = std::make_shared<bool>(false);
    std::condition_variable ran;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pending_;
        queue_.push_back([this, &work, &ran, done] {
            work();
            std::lock_guard<std::mutex> inner(mutex_);
            *done = true;
            ran.notify_all();
        });
    }
    queued_.notify_one();
    std::unique_lock<std::mutex> lock(mutex_);
    ran.wait(lock, [&] { return *done; });
}

std::uint64_t FallbackSecretStore::remember(const std::string& account,
                                            std::optional<std::string> secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[account];
    drop(entry.secret);
    entry.secret = std::move(secret);
    if (secret) wipeSecret(*secret);  // what a move leaves in a short string's own buffer
    entry.thisRun = true;
    entry.changed = ++count_;
    return entry.changed;
}

SecretStore::Lookup FallbackSecretStore::lookup(const std::string& account) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(account);
        if (it != entries_.end()) {
            if (!it->second.secret) return {Status::Missing, {}, {}};
            return {Status::Found, *it->second.secret, {}, it->second.thisRun};
        }
        if (complete_) return {Status::Missing, {}, {}};
    }
    // Not read in at the start (a store made without it): asked once, then known.
    Lookup found = lasting_->lookup(account);
    if (found.status == Status::Failed) return found;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[account];  // a write meanwhile is newer than this answer
    if (entry.changed == 0) {
        drop(entry.secret);
        if (found.status == Status::Found) entry.secret = found.secret;
    }
    wipeSecret(found.secret);
    if (!entry.secret) return {Status::Missing, {}, {}};
    return {Status::Found, *entry.secret, {}, entry.thisRun};
}

bool FallbackSecretStore::store(const std::string& account, const std::string& secret,
                                std::string* error) {
    return storeThen(account, secret, error, {});
}

bool FallbackSecretStore::storeThen(const std::string& account, const std::string& secret,
                                    std::string*, std::function<void(WriteOutcome)> kept) {
    const std::uint64_t number = remember(account, secret);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writesWaiting_;
    }
    // The queued write's copy goes, wiped, with the work that carries it.
    run(
        [this, account, secret = sharedSecret(secret), number, kept = std::move(kept)] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --writesWaiting_;
            }
            // A later write carries the newer secret; a sign-out's forget removes it.
            if (writtenSince(account, number)) return;
            // The owner makes the write, so that a listed account is written and unlisted in
            // one step against any start's removal of what a sign-out left.
            const WriteOutcome outcome = credentials().write(account, number, [&](NotKept* whyNot) {
                if (!credentials().writeGoesToKeyring()) return false;
                std::string why;
                // Given up once a sign-out or a later write supersedes it: a dialog of the
                // keyring's own may hold it for as long as a person takes.
                const bool keptForGood = lasting_->storeUnlessAbandoned(
                    account, *secret, &why,
                    [this, account, number] { return writtenSince(account, number); });
                // Logged once a refusal: the sign-in's later writes stay in memory.
                if (!keptForGood) {
                    *whyNot =
                        promptNotAnswered(why) ? NotKept::DialogNotAnswered : whyNotWritten(why);
                    appLog(
                        "The Secret Service did not keep {} ({}): credentials are kept in "
                        "memory until the application quits",
                        account.c_str(), why.c_str());
                }
                return keptForGood;
            });
            if (kept) kept(outcome);
        },
        false);
    return true;
}

SecretStore::NotKept FallbackSecretStore::whyNotWritten(const std::string& error) {
    // A time-out is not a refusal; a collection locked since the start is said as such (asked
    // again, bounded, without prompting: the error's own text is the keyring's).
    if (notAnswered(error)) return NotKept::NotAnswered;
    const std::optional<SignInCredentials::Sight> now = lasting_->see();
    if (now == SignInCredentials::Sight::Locked) return NotKept::Locked;
    if (now == SignInCredentials::Sight::NotAnswered) return NotKept::NotAnswered;
    return NotKept::Refused;
}

void FallbackSecretStore::forget(const std::string& account) {
    remember(account, std::nullopt);
}

void FallbackSecretStore::removeLater(const std::string& account) {
    const std::uint64_t number = remember(account, std::nullopt);
    run(
        [this, account, number] {
            // Listed first, here rather than on the caller's thread (the window's, for a reply):
            // the list's lock and syncs wait on the disk.
            std::string why;
            SignInCredentials::Entries listed;
            if (!credentials().listAccounts({account}, &why, &listed)) {
                appLog("Keychain: {} could not be listed as left behind: {}", account.c_str(),
                       why.c_str());
            }
            if (writtenSince(account, number) || !credentials().seesKeyring()) return;
            if (!lasting_->remove(account, &why))
                appLog("Keychain removal of {} failed: {}", account.c_str(), why.c_str());
            const Held held = lasting_->held(account, nullptr);
            // Unlisted only while the entry is still this listing's.
            if (const auto entry = listed.find(account); entry != listed.end())
                credentials().leftoverFound(account, leftOf(held), entry->second);
        },
        false);
}

void FallbackSecretStore::lookAgain() {
    run(
        [this] {
            if (const std::optional<SignInCredentials::Sight> now = lasting_->see())
                credentials().keyringSeen(*now);
        },
        false);
}

void FallbackSecretStore::askBeforeWrites(const std::vector<std::string>& accounts,
                                          const std::function<bool()>& abandoned) {
    const std::uint64_t mark = writeMark();
    const auto signedOutSince = [this, accounts, mark, abandoned] {
        if (abandoned && abandoned()) return true;
        // The sign-in's own writes follow the mark too; a sign-out's forget leaves no secret.
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(accounts.begin(), accounts.end(), [&](const std::string& account) {
            const auto it = entries_.find(account);
            return it != entries_.end() && it->second.changed > mark && !it->second.secret;
        });
    };
    run(
        [this, accounts, signedOutSince] {
            // Out of sight, the writes go to memory only: nothing is asked.
            if (credentials().seesKeyring() && !signedOutSince())
                lasting_->askBeforeWrites(accounts, signedOutSince);
        },
        false);
}

void FallbackSecretStore::removeLeftovers() {
    // What an earlier sign-out listed in the list's file, and what one whose file could not
    // take its listing listed in the runtime folder's.
    std::vector<std::shared_ptr<SecretStoreLeftBehind>> lists;
    if (const auto list = credentials().list()) lists.push_back(list);
    if (const auto runtime = credentials().runtimeList()) lists.push_back(runtime);
    if (lists.empty()) return;
    const std::uint64_t mark = writeMark();
    run(
        [this, lists, mark] {
            if (!credentials().seesKeyring()) return;
            for (const std::shared_ptr<SecretStoreLeftBehind>& list : lists) {
                // What the start read; each entry is removed only while the file still holds it
                // as read (decided under the file's lock): a sign-out or a sign-in since, in this
                // instance or another, is left alone.
                for (const auto& listed : list->entries()) {
                    const std::string& account = listed.first;
                    const SignInCredentials::Stamp stamp = listed.second;
                    // Written by this run since: its own sign-in, whatever the list says.
                    if (writtenSince(account, mark)) continue;
                    const bool unlisted = credentials().removeLeftover(
                        account, stamp,
                        [&] {
                            {
                                std::lock_guard<std::mutex> lock(mutex_);
                                Entry& entry = entries_[account];
                                if (entry.changed > mark) return SignInCredentials::Left::Unknown;
                                drop(entry.secret);
                            }
                            std::string why;
                            if (!lasting_->remove(account, &why)) {
                                appLog(
                                    "Keychain: what an earlier sign-out left of {} stays in the "
                                    "keyring: {}",
                                    account.c_str(), why.c_str());
                            }
                            return leftOf(lasting_->held(account, nullptr));
                        },
                        SecretStoreLeftBehind::kLockBound, list);
                    if (unlisted) {
                        appLog(
                            "Keychain: removed what an earlier sign-out left of {} (listed in {})",
                            account.c_str(), list->path().c_str());
                    }
                }
            }
        },
        false);
}

bool FallbackSecretStore::remove(const std::string& account, std::string* error) {
    forget(account);
    bool removed = true;
    run(
        [&] {
            // Out of sight, the keyring is not asked: what it holds is unknown (held() says so).
            if (credentials().seesKeyring()) removed = lasting_->remove(account, error);
        },
        true);
    return removed;
}

SecretStore::Removal FallbackSecretStore::removeUnlessWrittenSince(const std::string& account,
                                                                   std::uint64_t mark,
                                                                   std::string* error) {
    Removal answer = Removal::Superseded;
    run(
        [&] {
            {
                // Checked and the memory copy dropped at once: a write after this waits in the
                // queue behind the lasting removal below, and lands after it.
                std::lock_guard<std::mutex> lock(mutex_);
                Entry& entry = entries_[account];
                if (entry.changed > mark) return;
                drop(entry.secret);
            }
            answer = Removal::Done;
            if (credentials().seesKeyring() && !lasting_->remove(account, error))
                answer = Removal::Failed;
        },
        true);
    return answer;
}

SecretStore::Held FallbackSecretStore::held(const std::string& account, std::string* error) {
    Held answer = Held::Unknown;
    run(
        [&] {
            if (credentials().seesKeyring()) {
                answer = lasting_->held(account, error);
            } else if (error) {
                *error = "this run could not see the keyring, which may still hold it";
            }
        },
        true);
    return answer;
}

SecretStore::Unlocked FallbackSecretStore::unlock(const std::vector<std::string>& accounts,
                                                  std::string* error) {
    return unlockWatchingPrompt(accounts, error, {});
}

SecretStore::Unlocked FallbackSecretStore::unlockWatchingPrompt(
    const std::vector<std::string>& accounts, std::string* error,
    const std::function<void()>& promptOpen) {
    Unlocked unlocked = Unlocked::Failed;
    run([&] { unlocked = lasting_->unlockWatchingPrompt(accounts, error, promptOpen); }, true);
    if (unlocked == Unlocked::Done) credentials().keyringUnlocked();
    return unlocked;
}

bool FallbackSecretStore::keepsAcrossStarts() const {
    return credentials().keepsAcrossStarts() && lasting_->keepsAcrossStarts();
}

SecretStore::NotKept FallbackSecretStore::whyNotKept() const {
    // What the run sees now, and whether this sign-in's writes were refused.
    if (const NotKept now = credentials().notKept(); now != NotKept::Kept) return now;
    return lasting_->whyNotKept();
}

std::uint64_t FallbackSecretStore::writeMark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool FallbackSecretStore::writtenSince(const std::string& account, std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(account);
    return it != entries_.end() && it->second.changed > mark;
}

std::size_t FallbackSecretStore::writesWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writesWaiting_;
}

bool FallbackSecretStore::finish(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return pending_ == 0; });
}

}  // namespace platform
