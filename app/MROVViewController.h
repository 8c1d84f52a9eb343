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
    void volumeAdjustmentDialogClosed(MRVolumeAdjustViewController* sender) override;
    void outdatedVersionDialogClosed(MROutdatedVersionDialog* sender) override;

    // The Google sign-in's client registration (settings; never printed) and the keychain item
    // the Google library keeps its authorisation under.
    const QString kGoogleClientIDKey;
    const QString kGoogleClientSecretKey;
    const QString kGoogleKeychainItemName = QStringLiteral("MirethGoogleOAuth2");

    MRLoginViewController* loginDialog() const { return loginDialog_; }
    MRRegisterViewController* registerDialog() const { return registerDialog_; }
    MRSignUpAdditionalInfoController* additionalInfoDialog() const { return additionalInfoDialog_; }
    MRIntroductionDialog* introDialog() const { return introDialog_; }
    MRVolumeAdjustViewController* volumeAdjustDialog() const { return volumeAdjustDialog_; }
    MROutdatedVersionDialog* outDatedVersionDialog() const { return outDatedVersionDialog_; }
    bool isLoginSuccessful() const { return isLoginSuccessful_; }

private:
    template <typename T>
    T* createSheet(QPointer<T>& field, const char* identifier, bool withDelegate);
    // Dismisses the sheet being replaced, then makes and presents a new one.
    template <typename T, typename Replaced>
    T* replaceSheet(QPointer<Replaced>& replaced, QPointer<T>& field, const char* identifier);
    // Shows a kept sheet again: the same instance, as the user left it.
    static void presentAgain(MRSheet* sheet, QWidget* presenter);
    void endIntroduction(bool signedIn);
    void signedInSteps();
    void postUserInfoRefresh();
    void postMainScreenOn();

    Services services_;
    QPointer<MRLoginViewController> loginDialog_;
    QPointer<MRRegisterViewController> registerDialog_;
    QPointer<MRIntroductionDialog> introDialog_;
    QPointer<MRVolumeAdjustViewController> volumeAdjustDialog_;
    QPointer<MRSignUpAdditionalInfoController> additionalInfoDialog_;
    QPointer<MROutdatedVersionDialog> outDatedVersionDialog_;
    bool isLoginSuccessful_ = false;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
