#pragma once
// Turns the account endpoints into a signed-in state: sends sign-in, pre-registration and
// sign-up, reads the account reply into the keychain's token item and the shared MRUserInfo,
// stores the e-mail, password (as handed in) and sign-in type, signs in again from the stored
// credentials, sends the current levels when a session starts, and deletes the token and
// password at sign-out. Shows nothing and posts nothing.
//
// The levels that saveDbrOnServer sends come from the provider set with setDbrLevelsProvider,
// which the layer holding the band selection installs at start-up.
//
// Thread: main thread; completions run there. The shared manager lives until the process ends;
// a manager must outlive the requests it has sent.

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

#include "api/MRAPIClient.h"
#include "api/MRAPIRequestParametersBuilder.h"
#include "api/MRDbrLevels.h"
#include "api/MRLockSmithKeychain.h"
#include "core/MRDbrDataViewModel.h"
#include "core/MRSignInType.h"
#include "core/MRUserInfo.h"
#include "platform/app/Json.h"

class MRSessionManager {
public:
    using LoginCompletion = std::function<void(int code, bool succeeded)>;
    using StatusCompletion = std::function<void(int status)>;
    using DbrDataOrder =
        std::function<bool(const MRDbrDataViewModel& first, const MRDbrDataViewModel& second)>;

    MRSessionManager(MRAPIClient& apiClient, MRLockSmithKeychain tokenService,
                     MRUserInfo& userInfo);

    // Made on first use with the shared client, a new keychain service and the shared user.
    static MRSessionManager& sharedInstance();

    // (0, true) on success; (code, false) on failure, the code as MRAPIClient gives it.
    void login(const QString& email, const QString& password, MRSignInType loginType,
               LoginCompletion completion = {});
    // 200 on success, otherwise the failure code.
    void preRegister(const QString& email, const QString& password, MRSignInType loginType,
                     StatusCompletion completion);
    void signUp(MRSignInType signInType, const QString& email, const QString& password,
                const QString& firstName, const QString& lastName, int age, const QString& gender,
                const QString& profession, const QString& purpose, bool usingHearingAid,
                StatusCompletion completion);
    // Signs in with the stored e-mail, password and sign-in type; false at once when either of
    // the first two is missing.
    void isLoggedInWithCompletion(std::function<void(bool)> completion);
    // Sends the current levels when the network is reachable; the reply is not looked at.
    void saveDbrOnServer();
    // Deletes the token item, then the password item, as MRLockSmithKeychain::removeForSignOut
    // does (listed first; a locked keyring is asked to unlock). What stays stored is not used
    // again when it could be listed. Any thread but the window's: it may wait on the keyring's
    // prompt.
    MRLockSmithKeychain::SignOutResult logout();
    // How long the sign-out's listing waits for the list's lock: every instance holds it for
    // the file's work only (milliseconds), so a lock held longer is a hung process's, and the
    // listing goes to the runtime folder's list rather than wait on it.
    static constexpr std::chrono::milliseconds kSignOutListingLockBound{30};
    // The same on workers (the window's thread never waits on the keyring nor the disk), with a
    // copy of the keychain: this run stops holding the token and password at once; the listing
    // and the removals then run side by side, and safe gets, on context's thread by a queued
    // call, the moment the sign-out is safe (each account seen gone from the keyring or listed
    // on disk), so that the caller shows the sign-out then. Sign-outs' removals run one after
    // the other; a listing does not wait behind an earlier sign-out's prompt. done gets its
    // answer on context's thread, by a queued call, unless context is gone by then; so does
    // promptOpen, at once when the keyring's unlock prompt is seen open (removed false, cause
    // PromptOpen), before done.
    void logoutInBackground(QObject* context,
                            std::function<void(MRLockSmithKeychain::SignOutResult)> done,
                            std::function<void(MRLockSmithKeychain::SignOutResult)> promptOpen = {},
                            std::function<void(platform::SignOutSafety::Safe)> safe = {});
    // What a wait for the keychain's work does with a sign-out whose keyring's unlock prompt is
    // open before the person: waits for it as for any work, or (a quit) leaves it to the person,
    // since what it would remove is listed already.
    enum class UnlockPrompts { WaitFor, LeaveToThePerson };
    // Waits, at most bound in all, for the sign-outs under way and then the keyring's other work
    // (a quit: the removals, and the writes not yet in the keyring). False when some is left.
    static bool finishKeychainWork(std::chrono::milliseconds bound,
                                   UnlockPrompts prompts = UnlockPrompts::WaitFor);
    // Told, on the main thread, when a sign-in's writes are queued while a sign-out waits on the
    // keyring's unlock prompt: they are made only once the person answers it, and not at all if
    // the application quits first. Main thread.
    static void setSignInWaitsNotice(std::function<void()> notice);
    // True while a sign-out waits on the keyring's unlock prompt, open before the person: the
    // keyring's work queued from now on waits behind it. Any thread.
    static bool signOutAtTheUnlockPrompt();

    void handleLoginReply(const platform::Json& reply, const QString& email,
                          const QString& password, MRSignInType loginType,
                          const LoginCompletion& completion);
    void handleRegisterReply(const platform::Json& reply, const QString& email,
                             const QString& password, MRSignInType loginType,
                             const StatusCompletion& completion);
    // Stores the reply's "token". A reply without one, for the account the stored token was issued
    // to (the stored e-mail), keeps that token; for another account it removes it, so one
    // account's token is never sent on another's behalf. False when the keychain failed.
    bool saveTokenFromReply(const platform::Json& reply, const QString& email);
    // The same for a reply to the stored credentials themselves: a reply without "token" keeps the
    // stored one.
    bool saveTokenFromReply(const platform::Json& reply);
    void updateUserInfoFromReply(const platform::Json& reply);

    // In-place sort by the caller's order (true when first comes before second).
    static void sortDbrDataByDate(std::vector<MRDbrDataViewModel>& data, const DbrDataOrder& order);

    void setDbrLevelsProvider(MRDbrLevelsProvider provider);

    MRAPIClient& apiClient;
    MRAPIRequestParametersBuilder parametersBuilder;
    MRLockSmithKeychain tokenService;

private:
    static std::vector<QString> signOutAccounts();
    void storeCredentials(const platform::Json& reply, const QString& email,
                          const QString& password, MRSignInType loginType);

    MRUserInfo& userInfo_;
    MRDbrLevelsProvider dbrLevelsProvider_;
};
