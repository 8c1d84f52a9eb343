#pragma once
// The registration sheet: first and last name, e-mail and the password twice, checked in
// order with one message at a time, then the PreRegister request through the account service.
// A Google or Facebook account that the main window has put into the user record is
// pre-registered the same way. The reply decides: 401 (not registered yet) leads on to the
// questionnaire, 200 (registered with this credential) is a sign-in, 406 is refused with the
// route's message, anything else is a processing error.
//
// While a request is outstanding its button is disabled and no second request is sent; a
// reply that arrives after the user cancelled the sheet is dropped.
//
// Thread: main thread only. The account service and the delegate are not owned.

#include <QString>

#include "app/MRSheet.h"
#include "core/MRSignInType.h"

class MRAccountService;
class MRRegisterViewController;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class MRRegisterViewControllerDelegate {
public:
    virtual void registerDialogCancelled(MRRegisterViewController* sender) = 0;
    virtual void registerDialogLoginSuccessful(MRRegisterViewController* sender) = 0;
    virtual void signUpPreRegisterSuccessful(MRRegisterViewController* sender) = 0;
    virtual void signUpGoogleBtnClicked(MRRegisterViewController* sender) = 0;
    virtual void signUpFacebookBtnClicked(MRRegisterViewController* sender) = 0;

protected:
    ~MRRegisterViewControllerDelegate() = default;
};

class MRRegisterViewController final : public MRSheet {
    Q_OBJECT

public:
    explicit MRRegisterViewController(MRAccountService& account, QWidget* parent = nullptr);

    // Actions of the sheet's controls.
    void registerxButtonClicked();
    void registerButtonCancelled();
    void googleSignUpBtnClicked();
    void facebookSignUpBtnClicked();
    void controlTextDidChange();

    // Called by the main window once the provider's profile is in the user record.
    void googleSignUpSucceded();
    void facebookSignUpSucceded();

    // Shows the text as given (not a localization key).
    void showSocialErrorWithError(const QString& text);

    // The field checks in order; the first failure writes its message. True when all pass.
    bool validateFields();

    bool isRequestPending() const { return pendingRoute_ != Route::None; }

    MRRegisterViewControllerDelegate* delegate = nullptr;

    QLineEdit* firstName() const { return firstName_; }
    QLineEdit* lastName() const { return lastName_; }
    QLineEdit* email() const { return email_; }
    QLineEdit* password() const { return password_; }
    QLineEdit* confirmPassword() const { return confirmPassword_; }
    QLabel* status() const { return status_; }
    QLabel* heading() const { return heading_; }
    QLabel* googleBtnLabel() const { return googleBtnLabel_; }
    QLabel* fbBtnLabel() const { return fbBtnLabel_; }
    QPushButton* registerBtn() const { return registerBtn_; }
    QPushButton* cancelBtn() const { return cancelBtn_; }
    QPushButton* googleBtn() const { return googleBtn_; }
    QPushButton* facebookBtn() const { return facebookBtn_; }
    QProgressBar* googleBtnSpinner() const { return googleBtnSpinner_; }
    QProgressBar* registerBtnSpinner() const { return registerBtnSpinner_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    enum class Route { None, Email, Google, Facebook };

    void socialPreRegister(Route route);
    void send(Route route, const QString& email, const QString& password, MRSignInType type);
    void handleResult(Route route, int code);
    void endRequest(Route route);
    // The message of the key; a limit fills in the length it names.
    void setStatus(const char* key, int limit = 0);

    MRAccountService& account_;
    QWidget* containerView_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirmPassword_ = nullptr;
    QLabel* heading_ = nullptr;
    QLineEdit* firstName_ = nullptr;
    QLineEdit* lastName_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* googleBtnLabel_ = nullptr;
    QLabel* fbBtnLabel_ = nullptr;
    QLabel* orLabel_ = nullptr;
    QPushButton* registerBtn_ = nullptr;
    QPushButton* cancelBtn_ = nullptr;
    QWidget* horizontalLine1_ = nullptr;
    QWidget* horizontalLine2_ = nullptr;
    QWidget* facebookView_ = nullptr;
    QWidget* googleView_ = nullptr;
    QPushButton* facebookBtn_ = nullptr;
    QPushButton* googleBtn_ = nullptr;
    QProgressBar* googleBtnSpinner_ = nullptr;
    QProgressBar* registerBtnSpinner_ = nullptr;

    Route pendingRoute_ = Route::None;
    // Bumped by Cancel: a reply to a request of an earlier generation is dropped.
    unsigned generation_ = 0;
};
