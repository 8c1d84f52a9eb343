#pragma once
// The main window's content: runs the start-up (introduction sheet, sign-in with the stored
// credentials, then the volume notice or the sign-in sheet), presents the sheets one after
// another from the delegate callbacks, tells the rest of the application when the user record
// was filled and when the main screen may be used, returns to the sign-in sheet at sign-out
// and ends the application when the sign-in sheet is cancelled. The screens of the main
// screen are laid into it by the main window; it holds none of them.
//
// Thread: main thread only. The services are not owned and must outlive the controller; the
// sheets are its Qt children and are kept after being dismissed, so a sheet shown again is the
// same instance with what the user typed.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "api/MRLockSmithKeychain.h"
#include "app/MRFacebookViewController.h"
#include "app/MRGoogleSignInController.h"
#include "app/MRIntroductionDialog.h"
#include "app/MRLoginViewController.h"
#include "app/MROutdatedVersionDialog.h"
#include "app/MRRegisterViewController.h"
#include "app/MRSignUpAdditionalInfoController.h"
#include "app/MRVolumeAdjustViewController.h"
#include "platform/runtime/NotificationCenter.h"

class MRAccountService;
class MRDialogFactory;
class MRScheduler;

class MROVViewController final : public QWidget,
                                 public MRLoginViewControllerDelegate,
                                 public MRRegisterViewControllerDelegate,
                                 public MRSignUpAdditionalInfoControllerDelegate,
                                 public MRFacebookViewControllerDelegate,
                                 public MRVolumeAdjustViewControllerDelegate,
                                 public MROutdatedVersionDialogDelegate {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kIntroductionWait{5000};

    struct Services {
        MRAccountService& account;
        MRScheduler& scheduler;
        MRDialogFactory& dialogs;
        platform::NotificationCenter& center;
        std::function<void()> terminate;  // ends the application
    };

    explicit MROVViewController(Services services, QWidget* parent = nullptr);

    // Registers the start-up and sign-out observers; the main window calls it once.
    void viewDidLoad();

    void performLoginOperation();
    void ovLogoutNotification();
    void showLoginDialog();
    void volumeAdjustmentDialog();

    void loginDialogCancelled(MRLoginViewController* sender) override;
    void loginOpenRegisterDialog(MRLoginViewController* sender) override;
    void loginDialogLoginSuccessful(MRLoginViewController* sender) override;
    void googleSignInBtnClicked(MRLoginViewController* sender) override;
    void facebookSignInBtnClicked(MRLoginViewController* sender) override;
    void registerDialogCancelled(MRRegisterViewController* sender) override;
    void registerDialogLoginSuccessful(MRRegisterViewController* sender) override;
    void signUpPreRegisterSuccessful(MRRegisterViewController* sender) override;
    void signUpGoogleBtnClicked(MRRegisterViewController* sender) override;
    void signUpFacebookBtnClicked(MRRegisterViewController* sender) override;
    void signUpAdditionalInfoDialogCancelled(MRSignUpAdditionalInfoController* sender) override;
    void signUpAdditionalInfoDialogSucceeded(MRSignUpAdditionalInfoController* sender) override;
    void facebookDialogLoginCancelled(MRFacebookViewController* sender) override;
    void facebookDialogLoginSuccessful(MRFacebookViewController* sender) override;
    void facebookDialogLoginUnsuccessful(MRFacebookViewController* sender) override;
    void facebookDialogSignUpCancelled(MRFacebookViewController* sender) override;
    void facebookDialogSignUpSuccessful(MRFacebookViewController* sender) override;
    void facebookDialogSignUpUnsuccessful(MRFacebookViewController* sender) override;
    void volumeAdjustmentDialogClosed(MRVolumeAdjustViewController* sender) override;

    // The end of the Google sheet: signing in (the authorization's e-mail) and signing up (the
    // Google profile). Each presents the sheet the Google sheet replaced and hands over to it.
    void googleSignInFinished(const std::optional<MRGoogleAuthorization>& authorization,
                              const QString& error);
    void googleSignUpFinished(const QVariantMap& profile, const QString& error);
    void outdatedVersionDialogClosed(MROutdatedVersionDialog* sender) override;

    // The Google sign-in's client registration (settings; never printed) and the keychain item
    // the Google library keeps its authorisation under.
    const QString kGoogleClientIDKey;
    const QString kGoogleClientSecretKey;
    const QString kGoogleKeychainItemName =
        QString::fromLatin1(MRLockSmithKeychain::kGoogleAuthorizationAccount);

    // Makes the Google sign-in sheet (nullptr when it cannot be made); the application's
    // default uses the Google settings with this controller's client registration. Tests put
    // a sheet with their own browser and keychain in its place.
    using GoogleSignInMaker = std::function<MRGoogleSignInController*(QWidget* parent)>;
    void setGoogleSignInMaker(GoogleSignInMaker maker) { makeGoogleSignIn_ = std::move(maker); }

    MRLoginViewController* loginDialog() const { return loginDialog_; }
    MRFacebookViewController* facebookDialog() const { return facebookDialog_; }
    MRGoogleSignInController* googleSignInDialog() const { return googleSignIn_; }
    MRRegisterViewController* registerDialog() const { return registerDialog_; }
    MRSignUpAdditionalInfoController* additionalInfoDialog() const { return additionalInfoDialog_; }
    MRIntroductionDialog* introDialog() const { return introDialog_; }
    MRVolumeAdjustViewController* volumeAdjustDialog() const { return volumeAdjustDialog_; }
    MROutdatedVersionDialog* outDatedVersionDialog() const { return outDatedVersionDialog_; }
    bool isLoginSuccessful() const { return isLoginSuccessful_; }

private:
    template <typename T>
    T* createSheet(QPointer<T>& field, const char* identifier, bool withDelegate,
                   const std::function<void(T*)>& prepare = {});
    // Dismisses the sheet being replaced, then makes and presents a new one.
    template <typename T, typename Replaced>
    T* replaceSheet(QPointer<Replaced>& replaced, QPointer<T>& field, const char* identifier,
                    const std::function<void(T*)>& prepare = {});
    void openFacebookDialog(MRFacebookDialogType type);
    // Replaces the sheet with the Google sign-in sheet; nullptr (the sheet back, with the
    // Google error) when it cannot be made.
    MRGoogleSignInController* startGoogleSignIn(MRSheet* replaced);
    // Shows a kept sheet again: the same instance, as the user left it.
    static void presentAgain(MRSheet* sheet, QWidget* presenter);
    // The start-up's sign-in with what the keyring holds, or the sign-in sheet when it holds
    // none.
    void signInWithStoredCredentials();
    void endIntroduction(bool signedIn);
    void signedInSteps();
    void postUserInfoRefresh();
    void postMainScreenOn();

    Services services_;
    QPointer<MRLoginViewController> loginDialog_;
    QPointer<MRRegisterViewController> registerDialog_;
    QPointer<MRFacebookViewController> facebookDialog_;
    QPointer<MRIntroductionDialog> introDialog_;
    QPointer<MRVolumeAdjustViewController> volumeAdjustDialog_;
    QPointer<MRSignUpAdditionalInfoController> additionalInfoDialog_;
    QPointer<MROutdatedVersionDialog> outDatedVersionDialog_;
    QPointer<MRGoogleSignInController> googleSignIn_;
    GoogleSignInMaker makeGoogleSignIn_;
    bool isLoginSuccessful_ = false;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
