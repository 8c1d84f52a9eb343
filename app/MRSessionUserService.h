#pragma once
// MRSignedInUserService over the session layer: the session manager's keychain, client and
// parameter builder, the shared user record, the reachability test and an HTTP client of its
// own for the banner pictures (which carries no token).
//
// Thread: main thread only. The session manager and the user record are not owned.

#include <QObject>
#include <memory>

#include "app/MRSignedInUserService.h"
#include "platform/app/HttpClient.h"

class MRSessionManager;
class MRUserInfo;

class MRSessionUserService final : public MRSignedInUserService {
public:
    MRSessionUserService(MRSessionManager& session, MRUserInfo& user,
                         std::shared_ptr<platform::HttpClient> pictures = nullptr);

    QString userEmail() override;
    QString userName() override;
    bool isNetworkReachable() override;
    void sendTechSupport(const QString& name, const QString& email, const QString& message,
                         std::function<void(int)> completion) override;
    void changePassword(const QString& oldPassword, const QString& newPassword,
                        std::function<void(int)> completion) override;
    bool storeChangedPassword(const QString& newPassword) override;
    // On the session manager's sign-out worker.
    void deleteTokenAndPassword(std::function<void(const MRSignOutOutcome&)> done,
                                std::function<void(const MRSignOutOutcome&)> promptOpen,
                                std::function<void(const MRSignOutSafe&)> safe) override;
    bool signOutStillHolds(const MRSignOutOutcome& outcome) override;
    void downloadBannerData(std::function<void(const platform::Json&)> success) override;
    void fetchImage(const QUrl& url, qint64 maxBytes,
                    std::function<void(std::optional<QByteArray>)> completion) override;

private:
    MRSessionManager& session_;
    MRUserInfo& user_;
    std::shared_ptr<platform::HttpClient> pictures_;  // made on the first picture
    // The answers' context: none arrives once the service is gone.
    std::unique_ptr<QObject> answers_ = std::make_unique<QObject>();
};
