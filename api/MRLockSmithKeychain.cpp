#include "api/MRLockSmithKeychain.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "api/MRSecretJsonText.h"
#include "platform/app/AnswerRelay.h"
#include "platform/app/AppLog.h"
#include "platform/app/SecretWipe.h"

namespace {

struct NotKeptNotice {
    std::mutex mutex;
    std::function<void()> tell;
    unsigned generation = 0;  // a new notice set drops what was posted for the last
    // The way from the store's thread to the main thread for this notice: made there, and gone
    // with the application, so that a refusal found as the application ends is dropped rather
    // than posted to an application object going away, or told on the store's thread. A relay
    // carries one answer: the main thread makes the next before a write whose refusal is told.
    std::optional<platform::AnswerRelay> relay;
    bool posted = false;  // the relay carried its answer
};

// One for the process: every keychain addresses the same store. Never destroyed: the store's
// thread may still tell of a refusal while statics are torn down at exit.
NotKeptNotice& notKeptNotice() {
    static NotKeptNotice& notice = *new NotKeptNotice();
    return notice;
}

void tellNotKeptNow(unsigned generation) {
    NotKeptNotice& notice = notKeptNotice();
    std::function<void()> tell;
    {
        std::lock_guard<std::mutex> lock(notice.mutex);
        if (!notice.tell || notice.generation != generation) return;
        tell = notice.tell;
    }
    tell();
}

bool onTheApplicationsThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// Made on the main thread, before a write whose refusal would be told: the store's thread
// cannot make it.
void prepareNotKeptRelay() {
    if (!onTheApplicationsThread()) return;
    NotKeptNotice& notice = notKeptNotice();
    std::lock_guard<std::mutex> lock(notice.mutex);
    if (!notice.relay || notice.posted) {
        notice.relay.emplace(QCoreApplication::instance());
        notice.posted = false;
    }
}

// The sign-in's owner said the person is to be told that it is not kept (once per sign-in). On
// the main thread: at once there, sent to it from the store's thread through the relay.
void tellNotKept() {
    NotKeptNotice& notice = notKeptNotice();
    std::unique_lock<std::mutex> lock(notice.mutex);
    const unsigned generation = notice.generation;
    if (onTheApplicationsThread()) {
        lock.unlock();
        tellNotKeptNow(generation);
        return;
    }
    if (notice.relay && !notice.posted) {
        notice.posted = true;
        const platform::AnswerRelay relay = *notice.relay;
        lock.unlock();
        relay.post([generation] { tellNotKeptNow(generation); });
        return;
    }
    // Without an application there is no main thread to send it to: told on the caller's.
    if (QCoreApplication::instance() == nullptr) {
        lock.unlock();
        tellNotKeptNow(generation);
        return;
    }
    // Only writes made off the main thread get here: nothing can reach that thread safely.
    platform::appLog(
        "Keychain: the credentials are not kept, and the person could not be told: the write "
        "was made off the main thread");
}

// An item's text is a JSON object of one entry, {key: value}. It is written and read here, in
// buffers that are wiped, rather than through QJsonObject and QJsonDocument: their storage keeps
// a copy of the value (the password, the token: read for every request) that nothing can wipe.

// {"key":"value"}, for the store (which keeps and wipes its own copies). The caller wipes it.
std::string jsonEntry(const QString& key, const QString& value) {
    MRSecretJsonText writer;
    writer.value(QVariantMap{{key, value}});
    QByteArray text = writer.take();
    std::string entry(text.constData(), static_cast<std::size_t>(text.size()));
    platform::wipeSecret(text);
    return entry;
}

// Reads an item's text as a JSON object whose members are all strings (what this keychain
// writes, with whatever spacing and escapes another writer used), decoding into strings made at
// their final size.
class JsonEntryReader {
public:
    enum class Found { Value, NoSuchKey, NotPlain };

    explicit JsonEntryReader(const std::string& text) : text_(text) {}

    // The string under key (the last, if it is there twice) into *value; NotPlain for anything
    // but an object of string members, which is left to Qt's parser.
    Found find(const std::string& key, std::string* value) {
        std::string name;
        std::string member;
        name.reserve(text_.size());
        member.reserve(text_.size());
        const auto wipeMember = qScopeGuard([&member] { platform::wipeSecret(member); });
        bool found = false;
        space();
        if (!take('{')) return Found::NotPlain;
        space();
        if (!take('}')) {
            do {
                space();
                if (!string(&name)) return Found::NotPlain;
                space();
                if (!take(':')) return Found::NotPlain;
                space();
                if (!string(&member)) return Found::NotPlain;
                if (name == key) {
                    platform::wipeSecret(*value);
                    value->reserve(member.size());
                    value->assign(member);
                    found = true;
                }
                space();
            } while (take(','));
            if (!take('}')) return Found::NotPlain;
        }
        space();
        if (at_ != text_.size()) return Found::NotPlain;
        return found ? Found::Value : Found::NoSuchKey;
    }

private:
    void space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Four hexadecimal digits of a \u escape.
    bool hex4(unsigned* unit) {
        if (text_.size() - at_ < 4) return false;
        *unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            *unit <<= 4;
            if (c >= '0' && c <= '9')
                *unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                *unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                *unit |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    static void appendUtf8(std::string* out, unsigned point) {
        if (point < 0x80) {
            *out += static_cast<char>(point);
        } else if (point < 0x800) {
            *out += static_cast<char>(0xc0 | (point >> 6));
            *out += static_cast<char>(0x80 | (point & 0x3f));
        } else if (point < 0x10000) {
            *out += static_cast<char>(0xe0 | (point >> 12));
            *out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (point & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (point >> 18));
            *out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (point & 0x3f));
        }
    }
    // A JSON string into *out, which has room for it: what it decodes to is never longer.
    bool string(std::string* out) {
        out->clear();
        if (!take('"')) return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            switch (const char escaped = text_[at_++]) {
                case '"':
                case '\\':
                case '/':
                    *out += escaped;
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    unsigned point = 0;
                    if (!hex4(&point)) return false;
                    if (point >= 0xdc00 && point < 0xe000) return false;  // a lone low half
                    if (point >= 0xd800 && point < 0xdc00) {
                        unsigned low = 0;
                        if (!take('\\') || !take('u') || !hex4(&low) || low < 0xdc00 ||
                            low >= 0xe000)
                            return false;
                        point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
                    }
                    appendUtf8(out, point);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    const std::string& text_;
    std::size_t at_ = 0;
};
}  // namespace

void MRLockSmithKeychain::setNotKeptNotice(std::function<void()> notice) {
    NotKeptNotice& current = notKeptNotice();
    std::lock_guard<std::mutex> lock(current.mutex);
    current.tell = std::move(notice);
    ++current.generation;
    // A relay of its own for the new notice: the last one may have carried its answer, or gone
    // with an application that ended.
    current.relay.reset();
    current.posted = false;
    if (onTheApplicationsThread()) current.relay.emplace(QCoreApplication::instance());
}

MRLockSmithKeychain::MRLockSmithKeychain(
    std::shared_ptr<platform::SecretStore> store,
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind)
    : store_(std::move(store)), leftBehind_(std::move(leftBehind)) {
    // The owner of the sign-in's state changes the list: it is given this one.
    if (store_ && leftBehind_) store_->credentials().useList(leftBehind_);
}

platform::SecretStore& MRLockSmithKeychain::store() const {
    if (!store_) store_ = platform::defaultSecretStore();
    return *store_;
}

platform::SignInCredentials& MRLockSmithKeychain::credentials() const {
    platform::SignInCredentials& owner = store().credentials();
    if (!owner.list()) {
        owner.useList(leftBehind_ ? leftBehind_ : platform::defaultSecretStoreLeftBehind());
    }
    return owner;
}

platform::SecretStoreLeftBehind& MRLockSmithKeychain::leftBehind() const {
    return *credentials().list();
}

void MRLockSmithKeychain::whenReady(std::function<void()> then) const {
    if (store_) {
        then();
        return;
    }
    if (QCoreApplication::instance() == nullptr) {
        store();
        then();
        return;
    }
    // Always queued, also when the store was made before: the caller's turn ends first either
    // way. Through a relay that goes with the application, so an answer that comes as the
    // application ends is dropped, never posted to an application object going away.
    const platform::AnswerRelay relay(QCoreApplication::instance());
    platform::makeDefaultSecretStoreInBackground(
        [relay, then = std::move(then)] { relay.post(then); });
}

std::optional<QString> MRLockSmithKeychain::loadValue(const QString& account,
                                                      const QString& key) const {
    if (!store_ && platform::defaultSecretStoreBeingMade()) return std::nullopt;
    auto found = store().lookup(account.toStdString());
    // This read's copies of the secret are wiped as it returns (the value it answers is the
    // caller's).
    const auto wipeFound = qScopeGuard([&found] { platform::wipeSecret(found.secret); });
    if (found.status == platform::SecretStore::Status::Failed) {
        platform::appLog("Keychain read of {} failed: {}", qPrintable(account),
                         found.error.c_str());
        return std::nullopt;
    }
    if (found.status != platform::SecretStore::Status::Found) return std::nullopt;
    // What a sign-out left behind belongs to whoever signed out: never sent, never signed in
    // with. What this run wrote since is this run's own, whatever the list says.
    if (!found.thisRun && leftBehind().contains(account.toStdString())) return std::nullopt;
    // Read from the keyring at the start, and a sign-out listed since (another instance's,
    // maybe signed in again since, with a new value in the keyring): what this run holds may be
    // the signed-out value. Nothing, rather than that.
    if (!found.thisRun && credentials().signedOutSinceRead(account.toStdString()))
        return std::nullopt;
    std::string value;
    const auto wipeValue = qScopeGuard([&value] { platform::wipeSecret(value); });
    switch (JsonEntryReader(found.secret).find(key.toStdString(), &value)) {
        case JsonEntryReader::Found::Value:
            return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
        case JsonEntryReader::Found::NoSuchKey:
            return std::nullopt;
        case JsonEntryReader::Found::NotPlain:
            break;
    }
    // Not an object of strings: not what this keychain writes, and not a value it would send.
    QByteArray text = QByteArray::fromStdString(found.secret);
    const QJsonDocument document = QJsonDocument::fromJson(text);
    platform::wipeSecret(text);
    if (!document.isObject()) return std::nullopt;
    const QJsonValue entry = document.object().value(key);
    if (!entry.isString()) return std::nullopt;
    return entry.toString();
}

bool MRLockSmithKeychain::saveValue(const QString& account, const QString& key,
                                    const QString& value) {
    std::string secret = jsonEntry(key, value);
    // The store keeps (and wipes) its own copies.
    const auto wipeCopy = qScopeGuard([&secret] { platform::wipeSecret(secret); });
    std::string error;
    const std::string name = account.toStdString();
    credentials();  // given its list before the answer changes it
    prepareNotKeptRelay();
    const auto kept = [](platform::SecretStore::WriteOutcome outcome) {
        // The owner took a write kept for good off the list itself; what is left is telling.
        if (outcome.tellNotKept) tellNotKept();
    };
    if (store().storeThen(name, secret, &error, kept)) return true;
    platform::appLog("Error in saving token");
    platform::appLog("Keychain write of {} failed: {}", qPrintable(account), error.c_str());
    return false;
}

platform::SecretStore::Held MRLockSmithKeychain::removeAndCheck(
    const QString& account, std::optional<platform::SignInCredentials::Stamp> listed) {
    using Held = platform::SecretStore::Held;
    // Always tried: a locked keyring answers the lookup as if it had nothing.
    std::string error;
    Held held = Held::Unknown;
    if (!store().remove(account.toStdString(), &error)) {
        platform::appLog("Error in deleting key:{}", qPrintable(account));
        platform::appLog("Keychain removal of {} failed: {}", qPrintable(account), error.c_str());
        // It may have gone all the same (a removal that failed after it took effect).
        held = store().held(account.toStdString(), nullptr);
    } else {
        held = store().held(account.toStdString(), &error);
        switch (held) {
            case Held::Nothing:
                break;
            case Held::Locked:
                platform::appLog("Error in deleting key:{}", qPrintable(account));
                platform::appLog("Keychain removal of {} left it in the keyring, locked",
                                 qPrintable(account));
                break;
            case Held::Readable:
                platform::appLog("Error in deleting key:{}", qPrintable(account));
                platform::appLog("Keychain removal of {} left it in the keyring",
                                 qPrintable(account));
                break;
            case Held::Unknown:
            case Held::Hidden:
                if (credentials().seesKeyring()) {
                    platform::appLog("Error in deleting key:{}", qPrintable(account));
                    platform::appLog("Keychain removal of {} could not be checked: {}",
                                     qPrintable(account), error.c_str());
                }
                break;
        }
    }
    // Unlisted only while the entry is still this removal's listing (none: not listed).
    if (listed) {
        credentials().leftoverFound(account.toStdString(), platform::SecretStore::leftOf(held),
                                    *listed);
    }
    return held;
}

bool MRLockSmithKeychain::deleteValue(const QString& account) {
    const std::string name = account.toStdString();
    platform::SignInCredentials& owner = credentials();
    if (store().removesInBackground()) {
        // This run's copy goes at once; the listing, the keyring's item and the check that it
        // went follow on the store's thread, in that order (the list's lock and syncs wait on
        // the disk, which the window's thread does not).
        store().removeLater(name);
        return true;
    }
    // Listed first: whatever the keyring then does, or has not done yet, no later start uses
    // what it may keep of the item.
    std::string listError;
    platform::SignInCredentials::Entries entries;
    const bool listed = owner.listAccounts({name}, &listError, &entries);
    if (!listed) {
        platform::appLog("Keychain: {} could not be listed in {}: {}", name.c_str(),
                         leftBehind().path().c_str(), listError.c_str());
    }
    std::optional<platform::SignInCredentials::Stamp> stamp;
    if (const auto entry = entries.find(name); listed && entry != entries.end())
        stamp = entry->second;
    return removeAndCheck(account, stamp) == platform::SecretStore::Held::Nothing || listed;
}

std::uint64_t MRLockSmithKeychain::forgetForSignOut(const std::vector<QString>& accounts) {
    // The removal that follows acts on what the keyring is now, not at the start.
    store().lookAgain();
    for (const QString& account : accounts) store().forget(account.toStdString());
    const std::uint64_t mark = store().writeMark();
    credentials().signOutBegan(mark);
    return mark;
}

void MRLockSmithKeychain::beginSignIn(bool withStoredCredentials) {
    // Its writes, queued after this, go where the keyring is now: one locked at the start may
    // have been unlocked since, one open then may be locked now.
    store().lookAgain();
    // What was written before it (a Google authorization) is not this sign-in's to tell.
    credentials().signInBegan(store().writeMark(), withStoredCredentials);
}

bool MRLockSmithKeychain::keptPartOfSignIn() const {
    return credentials().keptPartOfSignIn();
}

bool MRLockSmithKeychain::signOutIsCurrent(std::uint64_t mark) const {
    return credentials().signOutIsCurrent(mark);
}

bool MRLockSmithKeychain::listForSignOut(const std::vector<QString>& accounts, std::uint64_t mark,
                                         std::chrono::milliseconds bound) {
    std::vector<std::string> names;
    for (const QString& account : accounts) {
        if (!store().writtenSince(account.toStdString(), mark))
            names.push_back(account.toStdString());
    }
    std::string error;
    if (credentials().listForSignOut(names, mark, &error, bound)) return true;
    platform::appLog(
        "Keychain: the sign-out could not list its credentials in {}: {}; what stays in the "
        "keyring may be used at the next start",
        leftBehind().path().c_str(), error.c_str());
    return false;
}

MRLockSmithKeychain::SignOutResult MRLockSmithKeychain::removeForSignOut(
    const std::vector<QString>& accounts) {
    return removeForSignOut(accounts, forgetForSignOut(accounts));
}

MRLockSmithKeychain::SignOutResult MRLockSmithKeychain::removeForSignOut(
    const std::vector<QString>& accounts, std::uint64_t mark, const PromptOpen& promptOpen) {
    using Held = platform::SecretStore::Held;
    using Removal = platform::SecretStore::Removal;
    using Cause = SignOutResult::Cause;
    SignOutResult result;
    result.mark = mark;

    // Listed before anything is removed: should the application end, or the keyring fail, part
    // way, the next start still keeps off what stayed.
    std::vector<std::string> names;
    for (const QString& account : accounts) {
        if (!store().writtenSince(account.toStdString(), mark))
            names.push_back(account.toStdString());
    }
    platform::SignInCredentials& owner = credentials();
    std::string listError;
    // The window's step listed them already (listForSignOut()): its outcome stands.
    if (!owner.listForSignOut(names, mark, &listError)) {
        result.listed = false;
        result.listUnreadable = leftBehind().unreadable();
        platform::appLog(
            "Keychain: the sign-out could not list its credentials in {}: {}; what stays in the "
            "keyring may be used at the next start",
            leftBehind().path().c_str(), listError.c_str());
    }

    // Removes one account; what the keyring still keeps of it, Nothing when a sign-in since
    // wrote it (the new item is not this sign-out's). Why something stays goes to whyLeft.
    std::map<std::string, Cause> whyLeft;
    const auto removeOne = [&](const std::string& account) {
        // Claimed first (a short change of the list's file): no other instance's write lands
        // between the removal and the unlisting. One that writes it now decides what stays.
        using Claim = platform::SignInCredentials::Claim;
        const Claim claim = owner.claimForRemoval(account, mark);
        if (claim == Claim::Gone) return Held::Nothing;
        if (claim == Claim::HeldByAnother) {
            platform::appLog(
                "Keychain: {} is being written or removed by another instance; it stays listed "
                "until that is done",
                account.c_str());
            return Held::Nothing;
        }
        // Let go of on every way out (removalFound() lets go of it first where it is reached).
        struct LetGo {
            platform::SignInCredentials& owner;
            const std::string& account;
            ~LetGo() { owner.releaseClaim(account); }
        } letGo{owner, account};
        std::string error;
        const Removal removal = store().removeUnlessWrittenSince(account, mark, &error);
        if (removal == Removal::Superseded) return Held::Nothing;
        const bool failed = removal == Removal::Failed;
        const bool removalNotAnswered = failed && platform::SecretStore::notAnswered(error);
        const bool requestOpen = failed && platform::SecretStore::requestOpen(error);
        if (failed) {
            platform::appLog("Error in deleting key:{}", account.c_str());
            platform::appLog("Keychain removal of {} failed: {}", account.c_str(), error.c_str());
        }
        // It may have gone all the same (a removal that failed after it took effect).
        std::string heldError;
        const Held held = store().held(account, &heldError);
        if (!failed) error = heldError;
        if (store().writtenSince(account, mark)) return Held::Nothing;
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
            whyLeft[account] = platform::SecretStore::notAnswered(heldError) ? Cause::NotChecked
                                                                             : Cause::CheckFailed;
        else
            whyLeft[account] = Cause::Failed;
        switch (failed ? Held::Nothing : held) {
            case Held::Nothing:
                break;
            case Held::Locked:
                platform::appLog("Error in deleting key:{}", account.c_str());
                platform::appLog("Keychain removal of {} left it in the keyring, locked",
                                 account.c_str());
                break;
            case Held::Readable:
                platform::appLog("Error in deleting key:{}", account.c_str());
                platform::appLog("Keychain removal of {} left it in the keyring", account.c_str());
                break;
            case Held::Unknown:
            case Held::Hidden:
                platform::appLog("Error in deleting key:{}", account.c_str());
                platform::appLog("Keychain removal of {} could not be checked: {}", account.c_str(),
                                 error.c_str());
                break;
        }
        owner.removalFound(account, platform::SecretStore::leftOf(held), mark);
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
    if (left.empty()) {
        owner.signOutEnded(mark, false);
        return result;
    }

    if (!locked.empty()) {
        std::string error;
        // Everything this sign-out may leave is listed by now: the person can be told what
        // stays while the prompt waits, and nothing is lost by not waiting for it.
        const auto opened = [&] {
            owner.keyringDialog(platform::SignInCredentials::Dialog::UnlockPrompt);
            if (!promptOpen) return;
            SignOutResult waiting = result;
            waiting.removed = false;
            waiting.cause = Cause::PromptOpen;
            promptOpen(waiting);
        };
        const auto unlocked = store().unlockWatchingPrompt(locked, &error, opened);
        // Answered, dismissed or given up on: nothing of this sign-out's waits on it now (one
        // left open past its bound is the person's).
        owner.keyringDialog(platform::SignInCredentials::Dialog::None);
        if (unlocked == platform::SecretStore::Unlocked::Done) {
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
            platform::appLog("Keychain: the keyring stayed locked at sign-out: {}", error.c_str());
            Cause cause = Cause::Locked;  // the prompt dismissed, or none could be shown
            if (unlocked == platform::SecretStore::Unlocked::NotAnswered) {
                cause = platform::SecretStore::promptNotAnswered(error) ? Cause::PromptNotAnswered
                                                                        : Cause::NotAnswered;
            }
            if (unlocked == platform::SecretStore::Unlocked::Failed) cause = Cause::UnlockFailed;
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
    for (const Cause cause : {Cause::NotSeen, Cause::RequestOpen, Cause::PromptNotAnswered,
                              Cause::Locked, Cause::UnlockFailed, Cause::NotAnswered, Cause::Failed,
                              Cause::NotChecked, Cause::CheckFailed}) {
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
        platform::appLog(
            "Keychain: this run could not see the keyring, which may still hold {} of an earlier "
            "start; {}",
            joined.c_str(),
            result.listed ? "listed in " + leftBehind().path() + ", not used again"
                          : std::string("not listed: the next start may sign in with them"));
    } else if (result.listed) {
        platform::appLog("Keychain: sign-out left {} in the keyring; listed in {}, not used again",
                         joined.c_str(), leftBehind().path().c_str());
    } else if (result.listUnreadable) {
        platform::appLog(
            "Keychain: sign-out left {} in the keyring, not listed: {} cannot be read or trusted, "
            "and no start signs in by itself until it is repaired",
            joined.c_str(), leftBehind().path().c_str());
    } else {
        platform::appLog(
            "Keychain: sign-out left {} in the keyring, not listed: the next start may sign in "
            "with them",
            joined.c_str());
    }
    return result;
}

bool MRLockSmithKeychain::finishKeyringWork(std::chrono::milliseconds bound) {
    return store().finish(bound);
}

MRLockSmithKeychain::NotReadAtStart MRLockSmithKeychain::notReadAtStart() const {
    NotReadAtStart told;
    if (!store_ && platform::defaultSecretStoreBeingMade()) return told;
    const platform::SecretStore::Unread unread = store().unreadAtStart();
    for (const std::string& account : unread.accounts) {
        // A listed account is never signed in with: what stays of it is a leftover.
        if (leftBehind().contains(account))
            told.leftBehind = true;
        else
            told.signIn = true;
    }
    told.why = unread.why;
    told.error = unread.error;
    return told;
}

platform::SecretStore::NotKept MRLockSmithKeychain::whyNotKept() const {
    return store().whyNotKept();
}

bool MRLockSmithKeychain::keepsAcrossStarts() const {
    return store().keepsAcrossStarts();
}

MRSignInType MRLockSmithKeychain::getLoginType() const {
    const auto stored = loadValue(kOVLoginTypeAccount, kOVLoginTypeKey);
    if (stored == QLatin1String(kFacebookSignupType)) return MRSignInType::Facebook;
    if (stored == QLatin1String(kGoogleSignupType)) return MRSignInType::Google;
    return MRSignInType::Mireth;
}

bool MRLockSmithKeychain::saveLoginType(MRSignInType type) {
    const char* text = kMirethSignupType;
    if (type == MRSignInType::Facebook) text = kFacebookSignupType;
    if (type == MRSignInType::Google) text = kGoogleSignupType;
    return saveValue(kOVLoginTypeAccount, kOVLoginTypeKey, QString::fromLatin1(text));
}
