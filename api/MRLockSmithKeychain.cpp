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

std::vector<std::string> names(const std::vector<QString>& accounts) {
    std::vector<std::string> named;
    named.reserve(accounts.size());
    for (const QString& account : accounts) named.push_back(account.toStdString());
    return named;
}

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
        // The application's second place for a sign-out's listing; a keychain given a list of
        // its own (another start's, a test's) lists there only.
        if (!leftBehind_ && !owner.runtimeList())
            owner.useRuntimeList(platform::defaultSecretStoreRuntimeLeftBehind(),
                                 platform::defaultSecretStoreRuntimeLeftBehindFoundByEveryStart());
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
    // Nor is what was read from the keyring at the start where a sign-out listed it since
    // (another instance's, maybe signed in again since, with a new value in the keyring): what
    // this run holds may be the signed-out value. Nothing, rather than that.
    if (!found.thisRun && !credentials().usableFromKeyring(account.toStdString()))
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
    credentials();  // given its lists first
    return platform::SignOutSteps(store()).begin(names(accounts));
}

void MRLockSmithKeychain::beginSignIn(bool withStoredCredentials) {
    // Its writes, queued after this, go where the keyring is now: one locked at the start may
    // have been unlocked since, one open then may be locked now.
    store().lookAgain();
    // One request for every item it writes, before the first write, rather than one for each.
    std::vector<std::string> writes{kOVTokenAccount};
    if (!withStoredCredentials)
        writes.insert(writes.end(), {kOVEmailAccount, kOVPasswordAccount, kOVLoginTypeAccount});
    store().askBeforeWrites(writes, {});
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
                                         std::chrono::milliseconds bound,
                                         platform::SignOutSafety* safety) {
    credentials();  // given its lists first
    return platform::SignOutSteps(store()).list(names(accounts), mark, bound, safety);
}

MRLockSmithKeychain::SignOutResult MRLockSmithKeychain::removeForSignOut(
    const std::vector<QString>& accounts) {
    return removeForSignOut(accounts, forgetForSignOut(accounts));
}

MRLockSmithKeychain::SignOutResult MRLockSmithKeychain::removeForSignOut(
    const std::vector<QString>& accounts, std::uint64_t mark, const PromptOpen& promptOpen,
    platform::SignOutSafety* safety) {
    credentials();  // given its lists first
    platform::SignOutSteps steps(store());
    // Nothing lists beside it (no window waits for its safety): listed first, in the order of
    // one thread that may wait, so that it lasts at every point of the removal.
    if (safety == nullptr)
        steps.list(names(accounts), mark, platform::SecretStoreLeftBehind::kLockBound);
    return steps.remove(names(accounts), mark, promptOpen, safety);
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
        if (!credentials().usableFromKeyring(account))
            told.leftBehind = true;
        else
            told.signIn = true;
    }
    told.why = unread.why;
    told.error = unread.error;
    for (const auto& list : {credentials().list(), credentials().runtimeList()}) {
        if (!list || !list->unreadable()) continue;
        told.listUnreadable = list->unreadableReason();
        told.listPath = list->path();
        break;
    }
    return told;
}

platform::SecretStore::NotKept MRLockSmithKeychain::whyNotKept() const {
    return store().whyNotKept();
}

std::string MRLockSmithKeychain::whyNotKeptDetail() const {
    return credentials().notKeptDetail();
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
