#include "api/MRSessionManager.h"

#include <QScopeGuard>
#include <QtGlobal>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "api/MRCheckInternetConnection.h"
#include "core/MRServiceConstants.h"
#include "platform/app/AnswerRelay.h"
#include "platform/app/AppLog.h"
#include "platform/app/SecretWipe.h"
#include "platform/runtime/DispatchQueue.h"

MRSessionManager::MRSessionManager(MRAPIClient& client, MRLockSmithKeychain keychain,
                                   MRUserInfo& userInfo)
    : apiClient(client), tokenService(std::move(keychain)), userInfo_(userInfo) {}

MRSessionManager& MRSessionManager::sharedInstance() {
    static MRSessionManager* shared = new MRSessionManager(
        MRAPIClient::sharedInstance(), MRLockSmithKeychain(), MRUserInfo::sharedInstance());
    return *shared;
}

void MRSessionManager::login(const QString& email, const QString& password, MRSignInType loginType,
                             LoginCompletion completion) {
    // The completion, copied as it is passed on, holds the password through one holder that
    // wipes it once the request is done with (the sign-in sheet lets go of its own).
    apiClient.request(
        MRAPIEndpoint::Login, parametersBuilder.login(email, password, loginType),
        [this, email, password = platform::sharedSecret(password), loginType,
         completion](const platform::Json& reply) {
            handleLoginReply(reply, email, *password, loginType, completion);
        },
        [completion](int code) {
            if (completion) completion(code, false);
        });
}

void MRSessionManager::preRegister(const QString& email, const QString& password,
                                   MRSignInType loginType, StatusCompletion completion) {
    apiClient.request(
        MRAPIEndpoint::PreRegister, parametersBuilder.preRegister(email, password, loginType),
        [this, email, password = platform::sharedSecret(password), loginType,
         completion](const platform::Json& reply) {
            handleRegisterReply(reply, email, *password, loginType, completion);
        },
        [completion](int code) {
            if (completion) completion(code);
        });
}

void MRSessionManager::signUp(MRSignInType signInType, const QString& email,
                              const QString& password, const QString& firstName,
                              const QString& lastName, int age, const QString& gender,
                              const QString& profession, const QString& purpose,
                              bool usingHearingAid, StatusCompletion completion) {
    const QVariantMap parameters = parametersBuilder.registerAccount(
        signInType, firstName, lastName, email, password, age, gender, profession, purpose,
        usingHearingAid, QString::fromLatin1(kDistributorCode));
    apiClient.request(
        MRAPIEndpoint::Register, parameters,
        [this, email, password = platform::sharedSecret(password), signInType,
         completion](const platform::Json& reply) {
            handleRegisterReply(reply, email, *password, signInType, completion);
        },
        [completion](int code) {
            if (completion) completion(code);
        });
}

void MRSessionManager::isLoggedInWithCompletion(std::function<void(bool)> completion) {
    const auto email = tokenService.loadValue(MRLockSmithKeychain::kOVEmailAccount,
                                              MRLockSmithKeychain::kOVEmailKey);
    if (!email) {
        if (completion) completion(false);
        return;
    }
    auto password = tokenService.loadValue(MRLockSmithKeychain::kOVPasswordAccount,
                                           MRLockSmithKeychain::kOVPasswordKey);
    if (!password) {
        if (completion) completion(false);
        return;
    }
    // Wiped once the request's body is made from it.
    const auto wipePassword = qScopeGuard([&password] { platform::wipeSecret(*password); });
    const MRSignInType loginType = tokenService.getLoginType();
    apiClient.request(
        MRAPIEndpoint::Login, parametersBuilder.login(*email, *password, loginType),
        [this, completion](const platform::Json& reply) {
            saveTokenFromReply(reply);
            updateUserInfoFromReply(reply);
            if (completion) completion(true);
        },
        [completion](int) {
            if (completion) completion(false);
        });
}

void MRSessionManager::saveDbrOnServer() {
    if (!dbrLevelsProvider_) {
        platform::appLog("saveDbrOnServer: no source of the current levels was set; nothing sent");
        return;
    }
    const QVariantMap parameters = parametersBuilder.updateDBRIndexes(dbrLevelsProvider_());
    if (!MRCheckInternetConnection::connected()) return;
    apiClient.request(MRAPIEndpoint::UpdateDBRIndexes, parameters, [](int) {});
}

namespace {

// The sign-outs handed to the worker and not yet done, for the quit to wait on, and how many of
// them wait on a person's answer to the keyring's unlock prompt.
struct SignOutsUnderWay {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
    int atThePrompt = 0;
};

SignOutsUnderWay& signOutsUnderWay() {
    static SignOutsUnderWay* underWay = new SignOutsUnderWay;  // never destroyed: see quit
    return *underWay;
}

}  // namespace

std::vector<QString> MRSessionManager::signOutAccounts() {
    return {MRLockSmithKeychain::kOVTokenAccount, MRLockSmithKeychain::kOVPasswordAccount,
            MRLockSmithKeychain::kGoogleAuthorizationAccount};
}

MRLockSmithKeychain::SignOutResult MRSessionManager::logout() {
    return tokenService.removeForSignOut(signOutAccounts());
}

void MRSessionManager::logoutInBackground(
    QObject* context, std::function<void(MRLockSmithKeychain::SignOutResult)> done,
    std::function<void(MRLockSmithKeychain::SignOutResult)> promptOpen,
    std::function<void(platform::SignOutSafety::Safe)> safe) {
    static const std::shared_ptr<platform::DispatchQueue> signOuts =
        platform::DispatchQueue::serial("keychain sign-out");
    static const std::shared_ptr<platform::DispatchQueue> listings =
        platform::DispatchQueue::serial("keychain sign-out listing");
    // Now, on the window's thread: no request from here on carries the token, and a sign-in
    // from here on is not the sign-out's to remove.
    const std::uint64_t mark = tokenService.forgetForSignOut(signOutAccounts());
    // The sign-out lasts once each account is gone from the keyring or listed on disk: the
    // listing (by a worker of its own, not behind an earlier sign-out waiting on the keyring's
    // prompt) and the removals run side by side, and the window learns the first proof by a
    // queued call. It never waits for either.
    std::vector<std::string> accounts;
    for (const QString& account : signOutAccounts()) accounts.push_back(account.toStdString());
    const auto safety = std::make_shared<platform::SignOutSafety>(std::move(accounts));
    const platform::AnswerRelay safeRelay(context);
    safety->whenSafe([safeRelay, safe = std::move(safe)](const platform::SignOutSafety::Safe& now) {
        if (safe) safeRelay.post([safe, now] { safe(now); });
    });
    listings->async([keychain = tokenService, mark, safety]() mutable {
        keychain.listForSignOut(signOutAccounts(), mark, kSignOutListingLockBound, safety.get());
    });
    const platform::AnswerRelay relay(context);
    const platform::AnswerRelay promptRelay(context);
    {
        SignOutsUnderWay& underWay = signOutsUnderWay();
        std::lock_guard<std::mutex> lock(underWay.mutex);
        ++underWay.count;
    }
    signOuts->async([keychain = tokenService, mark, relay, promptRelay, done = std::move(done),
                     promptOpen = std::move(promptOpen), safety]() mutable {
        // Told on the store's thread while this one waits for the unlock.
        bool atThePrompt = false;
        const auto opened = [&](const MRLockSmithKeychain::SignOutResult& waiting) {
            {
                SignOutsUnderWay& underWay = signOutsUnderWay();
                std::lock_guard<std::mutex> lock(underWay.mutex);
                if (!atThePrompt) ++underWay.atThePrompt;
                atThePrompt = true;
                underWay.done.notify_all();
            }
            platform::appLog(
                "Keychain: the sign-out waits on the keyring's unlock prompt; what it has not "
                "removed is {}",
                waiting.listed ? "listed" : "not listed");
            if (promptOpen) promptRelay.post([waiting, promptOpen] { promptOpen(waiting); });
        };
        const MRLockSmithKeychain::SignOutResult result =
            keychain.removeForSignOut(signOutAccounts(), mark, opened, safety.get());
        {
            SignOutsUnderWay& underWay = signOutsUnderWay();
            std::lock_guard<std::mutex> lock(underWay.mutex);
            if (atThePrompt) --underWay.atThePrompt;
            if (--underWay.count == 0) underWay.done.notify_all();
        }
        if (!done) return;
        relay.post([result, done = std::move(done)] { done(result); });
    });
}

namespace {

// Never destroyed, like the sign-outs under way: told from the main thread only.
std::function<void()>& signInWaitsNotice() {
    static auto* notice = new std::function<void()>();
    return *notice;
}

// The writes that wait on the store's thread as the quit gives up on it are not kept: said in the
// log, as the person can no longer be told.
void logWritesLeft(const char* behind) {
    if (!platform::defaultSecretStoreMade()) return;
    const std::size_t waiting = platform::defaultSecretStore()->writesWaiting();
    if (waiting == 0) return;
    platform::appLog(
        "Keychain: {} write(s) of the sign-in wait behind {} and are dropped as the application "
        "quits: what they carry is not kept for the next start",
        waiting, behind);
}

}  // namespace

void MRSessionManager::setSignInWaitsNotice(std::function<void()> notice) {
    signInWaitsNotice() = std::move(notice);
}

bool MRSessionManager::signOutAtTheUnlockPrompt() {
    SignOutsUnderWay& underWay = signOutsUnderWay();
    std::lock_guard<std::mutex> lock(underWay.mutex);
    return underWay.atThePrompt > 0;
}

bool MRSessionManager::finishKeychainWork(std::chrono::milliseconds bound, UnlockPrompts prompts) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
        SignOutsUnderWay& underWay = signOutsUnderWay();
        std::unique_lock<std::mutex> lock(underWay.mutex);
        const bool leaveToThePerson = prompts == UnlockPrompts::LeaveToThePerson;
        const auto finished = [&] {
            return underWay.count == (leaveToThePerson ? underWay.atThePrompt : 0);
        };
        if (!underWay.done.wait_until(lock, deadline, finished)) return false;
        if (underWay.atThePrompt > 0 && leaveToThePerson) {
            // The keyring's work waits behind the prompt on the store's thread: none of it
            // would finish now.
            platform::appLog(
                "Keychain: not waiting for the sign-out at the keyring's unlock prompt, which "
                "stays with the person");
            logWritesLeft("the keyring's unlock prompt");
            return false;
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (platform::finishDefaultSecretStoreWork(std::max(left, std::chrono::milliseconds(0))))
        return true;
    logWritesLeft("the keyring's work under way");
    return false;
}

void MRSessionManager::storeCredentials(const platform::Json& reply, const QString& email,
                                        const QString& password, MRSignInType loginType) {
    tokenService.beginSignIn();
    saveTokenFromReply(reply, email);
    updateUserInfoFromReply(reply);
    tokenService.saveValue(MRLockSmithKeychain::kOVEmailAccount, MRLockSmithKeychain::kOVEmailKey,
                           email);
    tokenService.saveValue(MRLockSmithKeychain::kOVPasswordAccount,
                           MRLockSmithKeychain::kOVPasswordKey, password);
    tokenService.saveLoginType(loginType);
    // Queued behind a sign-out's unlock prompt, these writes are made only once the person
    // answers it: told now, while it can be, rather than found missing at the next start.
    if (signOutAtTheUnlockPrompt()) {
        platform::appLog(
            "Keychain: the sign-in's credentials wait behind the keyring's unlock prompt; they are "
            "kept once it is answered, and not if the application quits first");
        if (signInWaitsNotice()) signInWaitsNotice()();
    }
}

void MRSessionManager::handleLoginReply(const platform::Json& reply, const QString& email,
                                        const QString& password, MRSignInType loginType,
                                        const LoginCompletion& completion) {
    storeCredentials(reply, email, password, loginType);
    if (completion) completion(0, true);
}

void MRSessionManager::handleRegisterReply(const platform::Json& reply, const QString& email,
                                           const QString& password, MRSignInType loginType,
                                           const StatusCompletion& completion) {
    storeCredentials(reply, email, password, loginType);
    if (completion) completion(200);
}

bool MRSessionManager::saveTokenFromReply(const platform::Json& reply, const QString& email) {
    if (!reply["token"].exists()) {
        // Read before this reply's e-mail is stored: the stored e-mail names the token's account.
        const auto tokenAccount = tokenService.loadValue(MRLockSmithKeychain::kOVEmailAccount,
                                                         MRLockSmithKeychain::kOVEmailKey);
        if (tokenAccount == email) return true;
        return tokenService.deleteValue(MRLockSmithKeychain::kOVTokenAccount);
    }
    return saveTokenFromReply(reply);
}

bool MRSessionManager::saveTokenFromReply(const platform::Json& reply) {
    const platform::Json token = reply["token"];
    if (!token.exists()) return true;
    QString value = token.stringValue();
    const bool saved = tokenService.saveValue(MRLockSmithKeychain::kOVTokenAccount,
                                              MRLockSmithKeychain::kOVTokenKey, value);
    platform::wipeSecret(value);
    return saved;
}

void MRSessionManager::updateUserInfoFromReply(const platform::Json& reply) {
    struct TextMember {
        const char* name;
        QString MRUserInfo::*field;
    };
    static const TextMember kTextMembers[] = {
        {"email", &MRUserInfo::email},
        {"firstName", &MRUserInfo::firstName},
        {"lastName", &MRUserInfo::lastName},
        {"locationCode", &MRUserInfo::locationCode},
        {"usageURLLink", &MRUserInfo::usageURLLink},
    };
    for (const TextMember& member : kTextMembers) {
        const platform::Json value = reply[QString::fromLatin1(member.name)];
        if (value.exists()) userInfo_.*member.field = value.stringValue();
    }
    if (const platform::Json outdated = reply["isOutDatedVersion"]; outdated.exists())
        userInfo_.isOutDatedVersion = outdated.boolValue();

    const platform::Json history = reply["dbrValues"];
    if (!history.exists()) return;
    userInfo_.dbrData.clear();
    const auto entries = history.dictionary();
    if (!entries) return;
    std::vector<MRDbrDataViewModel> models;
    for (const auto& [dateString, entry] : *entries) {
        MRDbrDataViewModel model;
        if (model.updateFromJSON(dateString, entry)) models.push_back(model);
    }
    if (!models.empty()) {
        sortDbrDataByDate(models, [](const MRDbrDataViewModel& a, const MRDbrDataViewModel& b) {
            return a.date < b.date;
        });
    }
    userInfo_.dbrData = std::move(models);
}

void MRSessionManager::sortDbrDataByDate(std::vector<MRDbrDataViewModel>& data,
                                         const DbrDataOrder& order) {
    // A stable merge sort stays within bounds even when a caller's order is inconsistent.
    std::stable_sort(data.begin(), data.end(), order);
}

void MRSessionManager::setDbrLevelsProvider(MRDbrLevelsProvider provider) {
    dbrLevelsProvider_ = std::move(provider);
}
