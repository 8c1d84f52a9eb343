#include "app/MRSessionAccountService.h"

#include <QFileInfo>

#include "api/MRCheckInternetConnection.h"
#include "api/MRSessionManager.h"
#include "app/MRListTroubleText.h"
#include "app/MRLocalizedString.h"
#include "core/MRServiceConstants.h"
#include "core/MRUserInfo.h"
#include "core/MRWebPage.h"
#include "platform/app/AppLog.h"
#include "platform/app/SecretWipe.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"

namespace {
// The folder of the list a list's error names (it begins with the list's path): the runtime
// folder's list, or the state folder's.
QString folderOf(const std::string& error) {
    const std::string runtime = platform::secretStoreRuntimeLeftBehindFolder();
    if (!runtime.empty() && error.rfind(runtime + "/", 0) == 0)
        return QString::fromStdString(runtime);
    return QString::fromStdString(platform::secretStoreLeftBehindFolder());
}
}  // namespace

MRSessionAccountService::MRSessionAccountService(MRSessionManager& session, MRUserInfo& user)
    : session_(session), user_(user) {}

void MRSessionAccountService::whenStoredCredentialsReady(std::function<void()> then) {
    session_.tokenService.whenReady(std::move(then));
}

std::optional<QString> MRSessionAccountService::storedEmail() {
    return session_.tokenService.loadValue(MRLockSmithKeychain::kOVEmailAccount,
                                           MRLockSmithKeychain::kOVEmailKey);
}

std::optional<QString> MRSessionAccountService::storedPassword() {
    return session_.tokenService.loadValue(MRLockSmithKeychain::kOVPasswordAccount,
                                           MRLockSmithKeychain::kOVPasswordKey);
}

// The stored credentials go out as stored, with the stored sign-in type; the reply fills the
// token and the user record only: the stored e-mail and password are neither rewritten nor
// deleted, whatever the outcome.
void MRSessionAccountService::signInWithStoredCredentials(const QString& email,
                                                          const QString& password,
                                                          std::function<void(bool)> completion) {
    const MRSignInType type = session_.tokenService.getLoginType();
    MRSessionManager* session = &session_;
    session_.apiClient.request(
        MRAPIEndpoint::Login, session_.parametersBuilder.login(email, password, type),
        [session, completion](const platform::Json& reply) {
            // A sign-in of its own: what the keyring does not keep of it from now on is told.
            session->tokenService.beginSignIn(true);
            session->saveTokenFromReply(reply);
            session->updateUserInfoFromReply(reply);
            completion(true);
        },
        [completion](int) { completion(false); });
}

void MRSessionAccountService::signIn(const QString& email, const QString& password,
                                     MRSignInType type, std::function<void(int, bool)> completion) {
    session_.login(email, password, type, std::move(completion));
}

void MRSessionAccountService::setCredentialsNotKeptNotice(std::function<void()> notice) {
    MRLockSmithKeychain::setNotKeptNotice(std::move(notice));
}

MRAlert MRSessionAccountService::credentialsNotKeptAlert() const {
    using NotKept = platform::SecretStore::NotKept;
    // "Not remembered" only when the keyring kept nothing of the sign-in: a write turned down
    // after others were kept leaves part of it there, which is said as such.
    const NotKept why = session_.tokenService.whyNotKept();
    // Only a write the keyring answered can follow one it kept (the start's causes keep nothing).
    const bool partly =
        session_.tokenService.keptPartOfSignIn() &&
        (why == NotKept::Locked || why == NotKept::Refused || why == NotKept::NotAnswered);
    const char* message = "CREDENTIALS_NOT_KEPT_MSG";
    switch (why) {
        case NotKept::Locked:
            message =
                partly ? "CREDENTIALS_PARTLY_KEPT_LOCKED_MSG" : "CREDENTIALS_NOT_KEPT_LOCKED_MSG";
            break;
        case NotKept::Refused:
            message =
                partly ? "CREDENTIALS_PARTLY_KEPT_REFUSED_MSG" : "CREDENTIALS_NOT_KEPT_REFUSED_MSG";
            break;
        case NotKept::NotAnswered:
            // A time-out, at the start or at a write: not a refusal.
            message = partly ? "CREDENTIALS_PARTLY_KEPT_NOT_ANSWERED_MSG"
                             : "CREDENTIALS_NOT_KEPT_NOT_ANSWERED_MSG";
            break;
        case NotKept::Failed:
            message = "CREDENTIALS_NOT_KEPT_FAILED_MSG";
            break;
        case NotKept::DialogNotAnswered:
            message = "CREDENTIALS_NOT_KEPT_DIALOG_NOT_ANSWERED_MSG";
            break;
        case NotKept::ListNotWritten:
            message = "CREDENTIALS_NOT_KEPT_LIST_NOT_WRITTEN_MSG";
            break;
        case NotKept::ListUnreadable:
            message = "CREDENTIALS_NOT_KEPT_LIST_UNREADABLE_MSG";
            break;
        case NotKept::SignedOutElsewhere:
            message = "CREDENTIALS_NOT_KEPT_SIGNED_OUT_ELSEWHERE_MSG";
            break;
        case NotKept::Kept:
        case NotKept::NoService:
            break;
    }
    // The list's causes say the list's folder, why it failed and what helps for that cause (the
    // keyring was not what failed: it is not told to be restarted).
    const QString folder = QString::fromStdString(platform::secretStoreLeftBehindFolder());
    const std::string detail = session_.tokenService.whyNotKeptDetail();
    QString text = MRLocalizedString(message);
    if (why == NotKept::ListNotWritten)
        text = text.arg(folder, MRListTroubleReason(detail), MRListWriteStep(detail, folder));
    if (why == NotKept::ListUnreadable) {
        const QString listFolder = folderOf(detail);
        text = text.arg(listFolder, MRListTroubleReason(detail, true),
                        MRListRepairSteps(detail, listFolder));
    }
    MRAlert alert;
    // The title every notice of the application has.
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText =
        MRLocalizedString(partly ? "CREDENTIALS_PARTLY_KEPT_TITLE" : "CREDENTIALS_NOT_KEPT_TITLE");
    alert.informativeText = text;
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}

void MRSessionAccountService::setCredentialsWaitNotice(std::function<void()> notice) {
    MRSessionManager::setSignInWaitsNotice(std::move(notice));
}

void MRSessionAccountService::introductionEnded(bool signedIn) {
    signedInByItself_ = signedIn;
    if (notReadNotice_ && credentialsNotReadAlert()) notReadNotice_();
}

void MRSessionAccountService::setCredentialsNotReadNotice(std::function<void()> notice) {
    notReadNotice_ = std::move(notice);
}

std::optional<MRAlert> MRSessionAccountService::credentialsNotReadAlert() const {
    using Unlocked = platform::SecretStore::Unlocked;
    const MRLockSmithKeychain::NotReadAtStart notRead = session_.tokenService.notReadAtStart();
    // A list that cannot be read keeps every start from signing in by itself: said at the start,
    // with what repairs it, whatever the keyring let the start read.
    if (!notRead.listUnreadable.empty()) {
        const QString folder = QFileInfo(QString::fromStdString(notRead.listPath)).absolutePath();
        MRAlert alert;
        alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
        alert.messageText = MRLocalizedString("LIST_UNREADABLE_TITLE");
        alert.informativeText = MRLocalizedString("LIST_UNREADABLE_MSG")
                                    .arg(folder, MRListTroubleReason(notRead.listUnreadable, true),
                                         MRListRepairSteps(notRead.listUnreadable, folder));
        alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
        return alert;
    }
    // Part of a sign-in not read matters only where the start did not sign in by itself.
    const bool signInNotRead = notRead.signIn && !signedInByItself_;
    if (!signInNotRead && !notRead.leftBehind) return std::nullopt;
    // Why: the keyring's dialog turned down, or left unanswered (and maybe still open); else the
    // keyring could not be asked.
    const char* why = "KEYRING_ACCESS_FAILED_MSG";
    if (notRead.why == Unlocked::Refused) why = "KEYRING_ACCESS_REFUSED_MSG";
    if (notRead.why == Unlocked::Refused &&
        platform::SecretStore::accessPartlyAllowed(notRead.error))
        why = "KEYRING_ACCESS_PARTLY_REFUSED_MSG";
    if (notRead.why == Unlocked::NotAnswered &&
        platform::SecretStore::promptNotAnswered(notRead.error))
        why = "KEYRING_ACCESS_NOT_ANSWERED_MSG";
    QString text = MRLocalizedString(why);
    if (signInNotRead) text += " " + MRLocalizedString("KEYRING_ACCESS_SIGN_IN_NOT_READ_MSG");
    if (notRead.leftBehind) text += " " + MRLocalizedString("KEYRING_ACCESS_LEFT_BEHIND_MSG");
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText = MRLocalizedString(signInNotRead ? "KEYRING_ACCESS_SIGN_IN_NOT_READ_TITLE"
                                                        : "SIGN_OUT_LEFT_BEHIND_TITLE");
    alert.informativeText = text;
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}

MRAlert MRSessionAccountService::credentialsWaitAlert() const {
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText = MRLocalizedString("CREDENTIALS_WAIT_TITLE");
    alert.informativeText = MRLocalizedString("CREDENTIALS_WAIT_MSG");
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}

QString MRSessionAccountService::userEmail() {
    return user_.email;
}

MRUserInfo& MRSessionAccountService::userInfo() {
    return user_;
}

void MRSessionAccountService::preRegister(const QString& email, const QString& password,
                                          MRSignInType type, std::function<void(int)> completion) {
    sendRegistration(MRAPIEndpoint::PreRegister,
                     session_.parametersBuilder.preRegister(email, password, type), email, password,
                     type, std::move(completion));
}

void MRSessionAccountService::signUp(const SignUp& request, std::function<void(int)> completion) {
    sendRegistration(
        MRAPIEndpoint::Register,
        session_.parametersBuilder.registerAccount(
            request.signInType, request.firstName, request.lastName, request.email,
            request.password, request.age, request.gender, request.profession, request.purpose,
            request.usingHearingAid, QString::fromLatin1(kDistributorCode)),
        request.email, request.password, request.signInType, std::move(completion));
}

// The session manager's registration steps, with a check before anything is stored that the
// user has not left the registration since the request went out.
void MRSessionAccountService::sendRegistration(MRAPIEndpoint endpoint,
                                               const QVariantMap& parameters, const QString& email,
                                               const QString& password, MRSignInType type,
                                               std::function<void(int)> completion) {
    MRSessionManager* session = &session_;
    const std::shared_ptr<unsigned> generation = registrationGeneration_;
    const unsigned sentIn = *generation;
    auto stillWanted = [generation, sentIn](int code) {
        if (*generation == sentIn) return true;
        platform::appLog("orvane: a registration reply ({}) came after the user left; dropped",
                         code);
        return false;
    };
    session_.apiClient.request(
        endpoint, parameters,
        // The password through one holder that wipes it once the request is done with.
        [session, email, password = platform::sharedSecret(password), type, completion,
         stillWanted](const platform::Json& reply) {
            if (!stillWanted(200)) return;
            session->handleRegisterReply(reply, email, *password, type, completion);
        },
        [completion, stillWanted](int code) {
            if (stillWanted(code) && completion) completion(code);
        });
}

void MRSessionAccountService::cancelRegistrationRequests() {
    ++*registrationGeneration_;
}

bool MRSessionAccountService::isNetworkReachable() {
    return MRCheckInternetConnection::connected();
}

bool MRSessionAccountService::isOutDatedVersion() {
    return user_.isOutDatedVersion;
}

void MRSessionAccountService::clearSignedInUser() {
    user_ = MRUserInfo();
}

void MRSessionAccountService::openPasswordResetPage() {
    MRWebPage::openResetPasswordPage();
}
