#pragma once
// The sign-in sheet: e-mail and password with their validation and messages, the Login
// request through the account service, and the buttons that hand registration, Google,
// Facebook and Cancel to the delegate. A successful sign-in is reported to the delegate, which
// dismisses the sheet. The two status texts never both show a message.
//
// Thread: main thread only. The account service and the delegate are not owned.

#include <QString>

#include "app/MRSheet.h"
#include "core/MRSignInType.h"

class MRAccountService;
class MRLoginViewController;
class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;

class MRLoginViewControllerDelegate {
public:
    virtual void loginDialogCancelled(MRLoginViewController* sender) = 0;
    virtual void loginOpenRegisterDialog(MRLoginViewController* sender) = 0;
    virtual void loginDialogLoginSuccessful(MRLoginViewController* sender) = 0;
    virtual void googleSignInBtnClicked(MRLoginViewController* sender) = 0;
    virtual void facebookSignInBtnClicked(MRLoginViewController* sender) = 0;

protected:
    ~MRLoginViewControllerDelegate() = default;
};

class MRLoginViewController final : public MRSheet {
    Q_OBJECT

public:
    explicit MRLoginViewController(MRAccountService& account, QWidget* parent = nullptr);

    // Actions of the sheet's controls.
    void loginButtonClicked();
    void loginButtonCancelled();
    void registerButtonClicked();
    void googleBtnClicked();
    void facebookBtnClicked();
    void forgotPasswordButtonClicked();
    void controlTextDidChange();

    // Called by the main window once the provider's profile put the account e-mail into the
    // user record.
    void googleSignInSucceded();
    void facebookSignInSucceded();

    void showSocialError(const char* key);
    void showErrorStatus(const char* key);

    bool isLoginSuccessful = false;
    MRLoginViewControllerDelegate* delegate = nullptr;

    QLineEdit* emailTxt() const { return emailTxt_; }
    QLineEdit* passwordTxt() const { return passwordTxt_; }
    QLabel* statusTxt() const { return statusTxt_; }
    QLabel* socialStatus() const { return socialStatus_; }
    QLabel* signInHeading() const { return signInHeading_; }
    QPushButton* loginButton() const { return loginButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* registerButton() const { return registerButton_; }
    QPushButton* forgotPasswdButton() const { return forgotPasswdButton_; }
    QLabel* signInWithGoogleLabel() const { return signInWithGoogleLabel_; }
    QProgressBar* googleBtnSpinner() const { return googleBtnSpinner_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    void setButtonColor(QPushButton* button);
    void signInSucceeded();
    void socialSignIn(MRSignInType type);

    MRAccountService& account_;
    QLabel* signInHeading_ = nullptr;
    QPushButton* registerButton_ = nullptr;
    QPushButton* forgotPasswdButton_ = nullptr;
    QLineEdit* emailTxt_ = nullptr;
    QLineEdit* passwordTxt_ = nullptr;
    QLabel* statusTxt_ = nullptr;
    QLabel* usingYourAccount_ = nullptr;
    QLabel* usingOtherAccount_ = nullptr;
    QLabel* fbGoogleSigninStmt_ = nullptr;
    QLabel* signInWithFbLabel_ = nullptr;
    QLabel* signInWithGoogleLabel_ = nullptr;
    QWidget* signInLableBlock_ = nullptr;
    QWidget* leftView_ = nullptr;
    QWidget* rightView_ = nullptr;
    QWidget* facebookView_ = nullptr;
    QWidget* googleView_ = nullptr;
    QPushButton* googleBtn_ = nullptr;
    QPushButton* facebookBtn_ = nullptr;
    QLabel* socialStatus_ = nullptr;
    QProgressBar* googleBtnSpinner_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};
