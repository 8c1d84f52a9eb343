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

MRLockSmithKeychain::MRLockSmithKeychain(std::shared_ptr<platform::SecretStore> store)
    : store_(std::move(store)) {}

platform::SecretStore& MRLockSmithKeychain::store() const {
    if (!store_) store_ = platform::defaultSecretStore();
    return *store_;
}

std::optional<QString> MRLockSmithKeychain::loadValue(const QString& account,
                                                      const QString& key) const {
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
        NotKeptNotice& notice = notKeptNotice();
        if (!notice.told && notice.tell && !store().keepsAcrossStarts()) {
            notice.told = true;
            notice.tell();
        }
        return true;
    }
    platform::appLog("Error in saving token");
    platform::appLog("Keychain write of {} failed: {}", qPrintable(account), error.c_str());
    return false;
}

bool MRLockSmithKeychain::deleteValue(const QString& account) {
    const auto found = store().lookup(account.toStdString());
    if (found.status == platform::SecretStore::Status::Missing) return true;
    // Found, or unknown because the lookup failed: try to remove it either way.
    std::string error;
    if (store().remove(account.toStdString(), &error)) return true;
    platform::appLog("Error in deleting key:{}", qPrintable(account));
    platform::appLog("Keychain removal of {} failed: {}", qPrintable(account), error.c_str());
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
