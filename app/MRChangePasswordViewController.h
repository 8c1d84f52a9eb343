#pragma once
// The change-password sheet: the current password, the new one and its confirmation, checked
// in that order, sent to the service, and the service's verdict in the status line. Tells its
// delegate of a success (after the new password was kept for the next start-up sign-in), of a
// refused token (the user must sign in again) and of a cancel; the presenter closes it.
//
// One request at a time: the update button does nothing while a change is on its way, and a
// reply that arrives after the user cancelled (or after the sheet was shown again) is dropped.
//
// Thread: main thread only. The service and the delegate are not owned.

#include "app/MRSheet.h"

class MRChangePasswordViewController;
class MRSignedInUserService;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class MRChangePasswordViewControllerDelegate {
public:
    virtual void changePasswordCancelled(MRChangePasswordViewController* sender) = 0;
    virtual void changePasswordSuccessful(MRChangePasswordViewController* sender) = 0;
    // The service refused the stored token: the session is over.
    virtual void changePasswordTokenRefused(MRChangePasswordViewController* sender) = 0;

protected:
    ~MRChangePasswordViewControllerDelegate() = default;
};

class MRChangePasswordViewController final : public MRSheet {
    Q_OBJECT

public:
    explicit MRChangePasswordViewController(MRSignedInUserService& service,
                                            QWidget* parent = nullptr);

    // Actions of the update and cancel buttons.
    void updatePassword();
    void cancelButtonClicked();
    void controlTextDidChange();

    MRChangePasswordViewControllerDelegate* delegate = nullptr;

    QLineEdit* currentPasswordTxt() const { return currentPasswordTxt_; }
    QLineEdit* novaPasswordTxt() const { return novaPasswordTxt_; }
    QLineEdit* confirmNewPasswdTxt() const { return confirmNewPasswdTxt_; }
    QLabel* statusChgPasswd() const { return statusChgPasswd_; }
    QPushButton* updateBtn() const { return updateBtn_; }
    QPushButton* cancelBtn() const { return cancelBtn_; }
    QProgressBar* spinner() const { return spinner_; }
    bool isSending() const { return sending_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    void submitPasswordChange();
    void handleChangePasswordStatus(int status, const QString& newPassword);
    void stopSending();

    MRSignedInUserService& service_;
    QLabel* changePasswordTitle_ = nullptr;
    QLineEdit* currentPasswordTxt_ = nullptr;
    QLineEdit* novaPasswordTxt_ = nullptr;
    QLineEdit* confirmNewPasswdTxt_ = nullptr;
    QLabel* statusChgPasswd_ = nullptr;
    QPushButton* updateBtn_ = nullptr;
    QPushButton* cancelBtn_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    bool sending_ = false;
    unsigned generation_ = 0;  // see MRTechSupportViewController
};
