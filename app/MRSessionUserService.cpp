/*
 * Implements the signed-in user's service by handing each request to the session manager's API
 * client and parameter builder, and reading the name and e-mail from the shared user record. The
 * password's keychain entry goes through the session's token service. Sign-out runs through the
 * session manager's background sign-out, and its keychain results are copied into the
 * application's own outcome and safety records. The banner pictures are fetched with this
 * service's own HTTP client, made when the first picture is asked for, while the banner data goes
 * through the API client.
 */
#include "app/MRSessionUserService.h"

#include "api/MRCheckInternetConnection.h"
#include "api/MRSessionManager.h"
#include "core/MRServiceConstants.h"
#include "core/MRUserInfo.h"
#include "platform/app/AppLog.h"

// A null picture client is allowed: fetchImage makes one when it first needs it.
MRSessionUserService::MRSessionUserService(MRSessionManager& session, MRUserInfo& user,
                                           std::shared_ptr<platform::HttpClient> pictures)
    : session_(session), user_(user), pictures_(std::move(pictures)) {}

QString MRSessionUserService::userEmail() {
    return user_.email;
}

QString MRSessionUserService::userName() {
    return user_.getName();
}

bool MRSessionUserService::isNetworkReachable() {
    return MRCheckInternetConnection::connected();
}

void MRSessionUserService::sendTechSupport(const QString& name, const QString& email,
                                           const QString& message,
                                           std::function<void(int)> completion) {
    session_.apiClient.request(MRAPIEndpoint::TechSupport,
                               session_.parametersBuilder.techSupport(name, email, message),
                               std::move(completion));
}

void MRSessionUserService::changePassword(const QString& oldPassword, const QString& newPassword,
                                          std::function<void(int)> completion) {
    session_.apiClient.request(MRAPIEndpoint::ChangePassword,
                               session_.parametersBuilder.changePassword(oldPassword, newPassword),
                               std::move(completion));
}

// A Google or Facebook account signs in with its e-mail in the password's place; its stored
// "password" is not the service password and stays.
bool MRSessionUserService::storeChangedPassword(const QString& newPassword) {
    if (session_.tokenService.getLoginType() != MRSignInType::Mireth) return true;
    // The result is the keychain's: a write it turns down reports false to the caller, while any
    // sign-in type other than Mireth reports true with nothing written.
    return session_.tokenService.saveValue(MRLockSmithKeychain::kOVPasswordAccount,
                                           MRLockSmithKeychain::kOVPasswordKey, newPassword);
}

namespace {

// Copies each field one for one and maps each keychain cause to the outcome cause of the same
// name; a cause added to the keychain's result needs a case here, or the outcome keeps whatever
// cause it was built with.
MRSignOutOutcome outcomeOf(const MRLockSmithKeychain::SignOutResult& result) {
    using Cause = MRLockSmithKeychain::SignOutResult::Cause;
    MRSignOutOutcome outcome;
    outcome.removed = result.removed;
    outcome.listed = result.listed;
    outcome.listUnreadable = result.listUnreadable;
    outcome.listWritten = result.listWritten;
    outcome.listedInRuntimeFolder = result.listedInRuntimeFolder;
    outcome.runtimeFolderNotFound = result.runtimeFolderNotFound;
    outcome.listError = QString::fromStdString(result.listError);
    outcome.seen = result.seen;
    // This mark is what signOutStillHolds later hands back to the token service.
    outcome.signOut = result.mark;
    switch (result.cause) {
        case Cause::None:
            outcome.cause = MRSignOutOutcome::Cause::None;
            break;
        case Cause::Locked:
            outcome.cause = MRSignOutOutcome::Cause::Locked;
            break;
        case Cause::NotAnswered:
            outcome.cause = MRSignOutOutcome::Cause::NotAnswered;
            break;
        case Cause::Failed:
            outcome.cause = MRSignOutOutcome::Cause::Failed;
            break;
        case Cause::NotSeen:
            outcome.cause = MRSignOutOutcome::Cause::NotSeen;
            break;
        case Cause::UnlockFailed:
            outcome.cause = MRSignOutOutcome::Cause::UnlockFailed;
            break;
        case Cause::NotChecked:
            outcome.cause = MRSignOutOutcome::Cause::NotChecked;
            break;
        case Cause::CheckFailed:
            outcome.cause = MRSignOutOutcome::Cause::CheckFailed;
            break;
        case Cause::PromptNotAnswered:
            outcome.cause = MRSignOutOutcome::Cause::PromptNotAnswered;
            break;
        case Cause::PromptOpen:
            outcome.cause = MRSignOutOutcome::Cause::PromptOpen;
            break;
        case Cause::RequestOpen:
            outcome.cause = MRSignOutOutcome::Cause::RequestOpen;
            break;
        case Cause::AccessRefused:
            outcome.cause = MRSignOutOutcome::Cause::AccessRefused;
            break;
        case Cause::WrittenElsewhere:
            outcome.cause = MRSignOutOutcome::Cause::WrittenElsewhere;
            break;
        case Cause::AccessRefusedAtStart:
            outcome.cause = MRSignOutOutcome::Cause::AccessRefusedAtStart;
            break;
    }
    return outcome;
}

}  // namespace

void MRSessionUserService::deleteTokenAndPassword(
    std::function<void(const MRSignOutOutcome&)> done,
    std::function<void(const MRSignOutOutcome&)> promptOpen,
    std::function<void(const MRSignOutSafe&)> safe) {
    // Each of the three callbacks is checked before it is called, so a caller may pass an empty
    // one. done gets the final result, promptOpen the state while the keyring's prompt waits, and
    // safe the safety report.
    session_.logoutInBackground(
        answers_.get(),
        [done = std::move(done)](const MRLockSmithKeychain::SignOutResult& result) {
            // Only the fact is logged, never the credential itself.
            if (!result.removed)
                platform::appLog("orvane: sign-out left a credential in the keychain");
            if (done) done(outcomeOf(result));
        },
        [promptOpen = std::move(promptOpen)](const MRLockSmithKeychain::SignOutResult& waiting) {
            if (promptOpen) promptOpen(outcomeOf(waiting));
        },
        [safe = std::move(safe)](const platform::SignOutSafety::Safe& now) {
            if (!safe) return;
            MRSignOutSafe told;
            told.listed = now.listed;
            told.runtimeFolder = now.runtimeFolder;
            told.removed = now.removed;
            safe(told);
        });
}

bool MRSessionUserService::signOutStillHolds(const MRSignOutOutcome& outcome) {
    // True only while the token service still takes the mark copied into the outcome as its
    // current sign-out.
    return session_.tokenService.signOutIsCurrent(outcome.signOut);
}

void MRSessionUserService::downloadBannerData(std::function<void(const platform::Json&)> success) {
    // A failure is only logged with its code: the caller hears of success alone, so without
    // banners its callback never runs.
    session_.apiClient.request(
        MRAPIEndpoint::DownloadBannerData,
        session_.parametersBuilder.downloadBannerData(QString::fromLatin1(kDistributorCode)),
        std::move(success), [](int code) { platform::appLog("orvane: no banners ({})", code); });
}

void MRSessionUserService::fetchImage(const QUrl& url, qint64 maxBytes,
                                      std::function<void(std::optional<QByteArray>)> completion) {
    // Made once and kept, so later pictures reuse the same client.
    if (!pictures_) pictures_ = platform::makeHttpClient();
    pictures_->get(url, maxBytes, [completion, url](const platform::HttpResponse& response) {
        // No response, or any status but 200 (a 404, say), gives the caller nullopt. The log shows
        // the status if a reply came, else the client's error, and the URL without its user part.
        if (!response.received || response.status != 200) {
            platform::appLog("orvane: banner picture {} not loaded: {}",
                             qPrintable(url.toDisplayString(QUrl::RemoveUserInfo)),
                             response.received ? QString::number(response.status).toStdString()
                                               : response.error.toStdString());
            completion(std::nullopt);
            return;
        }
        // The body as received, handed over whole.
        completion(response.body);
    });
}
