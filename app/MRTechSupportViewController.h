#pragma once
// The tech-support sheet: the signed-in user's name and e-mail (filled in each time it shows),
// a free-text message and a status line; sends the message and tells its delegate when the
// service accepted it or the user cancelled. The presenter opens and closes it.
//
// One request at a time: the send button does nothing while a message is on its way, and a
// reply that arrives after the user cancelled (or after the sheet was shown again) is dropped,
// so a cancelled sheet never turns into a success sheet behind the user's back.
//
// Thread: main thread only. The service and the delegate are not owned.

#include "app/MRSheet.h"

class MRSignedInUserService;
class MRTechSupportViewController;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class MRTechSupportViewControllerDelegate {
public:
    virtual void techSupportEmailSucceeded(MRTechSupportViewController* sender) = 0;
    virtual void techSupportDialogCancelled(MRTechSupportViewController* sender) = 0;

protected:
    ~MRTechSupportViewControllerDelegate() = default;
};

class MRTechSupportViewController final : public MRSheet {
    Q_OBJECT

public:
    explicit MRTechSupportViewController(MRSignedInUserService& service, QWidget* parent = nullptr);

    // Actions of the send and cancel buttons.
    void techSupportOKButton();
    void techSupportCancelButton();
    void controlTextDidChange();

    MRTechSupportViewControllerDelegate* delegate = nullptr;

    QLineEdit* name() const { return name_; }
    QLineEdit* email() const { return email_; }
    QPlainTextEdit* suggestionText() const { return suggestionText_; }
    QLabel* status() const { return status_; }
    QPushButton* sendBtn() const { return sendBtn_; }
    QPushButton* cancelBtn() const { return cancelBtn_; }
    QProgressBar* spinner() const { return spinner_; }
    bool isSending() const { return sending_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    void sendTechSupport();
    void handleSendResponse(int status);
    void stopSending();

    MRSignedInUserService& service_;
    QLabel* heading_ = nullptr;
    QLabel* subHeading_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QPlainTextEdit* suggestionText_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* sendBtn_ = nullptr;
    QPushButton* cancelBtn_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    bool sending_ = false;
    // Changes whenever a reply on its way stops counting (cancel, a new presentation).
    unsigned generation_ = 0;
};
