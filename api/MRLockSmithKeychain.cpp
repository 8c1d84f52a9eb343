#include "api/MRLockSmithKeychain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include "platform/app/AppLog.h"

namespace {

struct NotKeptNotice {
    std::function<void()> tell;
    bool told = false;
};

// One for the process: every keychain addresses the same store.
NotKeptNotice& notKeptNotice() {
    static NotKeptNotice notice;
    return notice;
}

}  // namespace

void MRLockSmithKeychain::setNotKeptNotice(std::function<void()> notice) {
    notKeptNotice() = NotKeptNotice{std::move(notice), false};
}

MRLockSmithKeychain::MRLockSmithKeychain(
    std::shared_ptr<platform::SecretStore> store,
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind)
    : store_(std::move(store)), leftBehind_(std::move(leftBehind)) {}

platform::SecretStore& MRLockSmithKeychain::store() const {
    if (!store_) store_ = platform::defaultSecretStore();
    return *store_;
}

platform::SecretStoreLeftBehind& MRLockSmithKeychain::leftBehind() const {
    if (!leftBehind_) leftBehind_ = platform::defaultSecretStoreLeftBehind();
    return *leftBehind_;
}

std::optional<QString> MRLockSmithKeychain::loadValue(const QString& account,
                                                      const QString& key) const {
    // What a sign-out left behind belongs to whoever signed out: never sent, never signed in with.
    if (leftBehind().contains(account.toStdString())) return std::nullopt;
    const auto found = store().lookup(account.toStdString());
    if (found.status == platform::SecretStore::Status::Failed) {
        platform::appLog("Keychain read of {} failed: {}", qPrintable(account),
                         found.error.c_str());
        return std::nullopt;
    }
    if (found.status != platform::SecretStore::Status::Found) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(found.secret));
    if (!document.isObject()) return std::nullopt;
    const QJsonValue value = document.object().value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

bool MRLockSmithKeychain::saveValue(const QString& account, const QString& key,
                                    const QString& value) {
    const QJsonObject dictionary{{key, value}};
    const QByteArray secret = QJsonDocument(dictionary).toJson(QJsonDocument::Compact);
    std::string error;
    if (store().store(account.toStdString(), secret.toStdString(), &error)) {
        const bool kept = store().keepsAcrossStarts();
        NotKeptNotice& notice = notKeptNotice();
        if (!notice.told && notice.tell && !kept) {
            notice.told = true;
            notice.tell();
        }
        // The keyring's item is this one now; kept only for the run, what stayed behind in the
        // keyring is still there for the next start.
        if (kept) {
            std::string listError;
            if (!leftBehind().remove(account.toStdString(), &listError)) {
                platform::appLog("Keychain: {} could not be taken off {}: {}", qPrintable(account),
                                 leftBehind().path().c_str(), listError.c_str());
            }
        }
        return true;
    }
    platform::appLog("Error in saving token");
    platform::appLog("Keychain write of {} failed: {}", qPrintable(account), error.c_str());
    return false;
}

platform::SecretStore::Held MRLockSmithKeychain::removeAndCheck(const QString& account) {
    using Held = platform::SecretStore::Held;
    // Always tried: a locked keyring answers the lookup as if it had nothing.
    std::string error;
    if (!store().remove(account.toStdString(), &error)) {
        platform::appLog("Error in deleting key:{}", qPrintable(account));
        platform::appLog("Keychain removal of {} failed: {}", qPrintable(account), error.c_str());
        // It may have gone all the same (a removal that failed after it took effect).
        return store().held(account.toStdString(), nullptr);
    }
    const Held held = store().held(account.toStdString(), &error);
    switch (held) {
        case Held::Nothing: {
            std::string listError;
            if (!leftBehind().remove(account.toStdString(), &listError)) {
                platform::appLog("Keychain: {} could not be taken off {}: {}", qPrintable(account),
                                 leftBehind().path().c_str(), listError.c_str());
            }
            break;
        }
        case Held::Locked:
            platform::appLog("Error in deleting key:{}", qPrintable(account));
            platform::appLog("Keychain removal of {} left it in the keyring, locked",
                             qPrintable(account));
            break;
        case Held::Readable:
            platform::appLog("Error in deleting key:{}", qPrintable(account));
            platform::appLog("Keychain removal of {} left it in the keyring", qPrintable(account));
            break;
        case Held::Unknown:
            platform::appLog("Error in deleting key:{}", qPrintable(account));
            platform::appLog("Keychain removal of {} could not be checked: {}", qPrintable(account),
                             error.c_str());
            break;
    }
    return held;
}

bool MRLockSmithKeychain::deleteValue(const QString& account) {
    return removeAndCheck(account) == platform::SecretStore::Held::Nothing;
}

bool MRLockSmithKeychain::removeForSignOut(const std::vector<QString>& accounts) {
    using Held = platform::SecretStore::Held;
    std::vector<std::string> left;
    std::vector<std::string> locked;
    for (const QString& account : accounts) {
        const Held held = removeAndCheck(account);
        if (held == Held::Nothing) continue;
        left.push_back(account.toStdString());
        if (held == Held::Locked) locked.push_back(account.toStdString());
    }
    if (left.empty()) return true;

    // Listed before the prompt: should the application end while it shows, the next start still
    // keeps off what stayed.
    std::string listError;
    if (!leftBehind().add(left, &listError)) {
        platform::appLog("Keychain: what stayed behind could not be listed in {}: {}",
                         leftBehind().path().c_str(), listError.c_str());
    }
    if (!locked.empty()) {
        std::string error;
        if (store().unlock(locked, &error)) {
            std::vector<std::string> still;
            for (const std::string& account : left) {
                if (removeAndCheck(QString::fromStdString(account)) != Held::Nothing)
                    still.push_back(account);
            }
            left = std::move(still);
        } else {
            platform::appLog("Keychain: the keyring stayed locked at sign-out: {}", error.c_str());
        }
    }
    if (left.empty()) return true;
    std::string names;
    for (const std::string& account : left) names += (names.empty() ? "" : ", ") + account;
    platform::appLog("Keychain: sign-out left {} in the keyring; listed in {}, not used again",
                     names.c_str(), leftBehind().path().c_str());
    return false;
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
