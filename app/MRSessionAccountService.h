#pragma once
// MRAccountService over the session layer: the session manager's keychain, client and
// parameter builder, the shared user record, the reachability test and the web pages.
//
// Thread: main thread only. The session manager and the user record are not owned.

#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "api/MRAPIEndpoint.h"
#include "app/MRAccountService.h"
#include "core/MRAlertPresenter.h"

class MRSessionManager;
class MRUserInfo;

class MRSessionAccountService final : public MRAccountService {
public:
    MRSessionAccountService(MRSessionManager& session, MRUserInfo& user);

    // Queued, once the keyring's first reading (off the window's thread) has answered.
    void whenStoredCredentialsReady(std::function<void()> then) override;
    std::optional<QString> storedEmail() override;
    std::optional<QString> storedPassword() override;
    void signInWithStoredCredentials(const QString& email, const QString& password,
                                     std::function<void(bool)> completion) override;
    void signIn(const QString& email, const QString& password, MRSignInType type,
                std::function<void(int, bool)> completion) override;
    QString userEmail() override;
    MRUserInfo& userInfo() override;
    void preRegister(const QString& email, const QString& password, MRSignInType type,
                     std::function<void(int)> completion) override;
    void signUp(const SignUp& request, std::function<void(int)> completion) override;
    void cancelRegistrationRequests() override;
    bool isNetworkReachable() override;
    bool isOutDatedVersion() override;
    void clearSignedInUser() override;
    void openPasswordResetPage() override;

    // Called once per run, after the first credentials stored that the keychain will forget
    // when the application quits: no Secret Service on the desktop, or one that refused a write
    // (at sign-in, registration, a new token or a password change).
    void setCredentialsNotKeptNotice(std::function<void()> notice);
    // That notice, saying why: no keyring on the desktop, a keyring locked (at the start or
    // since), one that did not answer in time, or one that turned a write down; and whether the
    // keyring kept part of the sign-in.
    MRAlert credentialsNotKeptAlert() const;
    // Told what the start could not read of the keyring: called, as the introduction ends, when
    // it has something to tell (see credentialsNotReadAlert()).
    void introductionEnded(bool signedIn) override;
    void setCredentialsNotReadNotice(std::function<void()> notice);
    // That notice, as of the introduction's end: why the keyring did not let the start read what
    // it keeps (its dialog turned down, not answered in time, or the keyring not asked), and what
    // followed: the stored sign-in not read (unless the start signed in by itself all the same),
    // what an earlier sign-out left not removed. Nothing when there is nothing to tell.
    std::optional<MRAlert> credentialsNotReadAlert() const;
    // Called when a sign-in's credentials are stored while a sign-out waits on the keyring's
    // unlock prompt: they reach the keyring only once the person answers it.
    void setCredentialsWaitNotice(std::function<void()> notice);
    // That notice.
    MRAlert credentialsWaitAlert() const;

private:
    void sendRegistration(MRAPIEndpoint endpoint, const QVariantMap& parameters,
                          const QString& email, const QString& password, MRSignInType type,
                          std::function<void(int)> completion);

    MRSessionManager& session_;
    MRUserInfo& user_;
    std::function<void()> notReadNotice_;
    bool signedInByItself_ = false;  // as the introduction ended
    // Counts cancellations; shared with the replies under way, which may outlive this object.
    std::shared_ptr<unsigned> registrationGeneration_ = std::make_shared<unsigned>(0);
};
