#pragma once
// MRAccountService over the session layer: the session manager's keychain, client and
// parameter builder, the shared user record, the reachability test and the web pages.
//
// Thread: main thread only. The session manager and the user record are not owned.

#include <QVariantMap>
#include <memory>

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
    // Counts cancellations; shared with the replies under way, which may outlive this object.
    std::shared_ptr<unsigned> registrationGeneration_ = std::make_shared<unsigned>(0);
};
