#pragma once
// The Facebook sign-in dialog: Facebook's OAuth login page in a web view inside the sheet. The
// redirect to the login-success page is caught before it loads; its fragment gives the access
// token, which is used once, for the profile request, and never stored. E-mail and names of the
// profile go into the shared MRUserInfo and the delegate hears whether it worked. The same dialog
// serves signing in and signing up (dialogType). The dialog never dismisses itself.
//
// The web view lives in a part loaded on demand (MRWebDialogView), so the web engine is not
// loaded unless this dialog opens. The dialog has a window of its own (MRSheetWindow::Own),
// never a child of the main window, so the main window keeps painting as it did. Without that part
// the dialog shows the Facebook error text and only Cancel leads on.
//
// Thread: main thread only. The delegate is not owned.

#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

#include "app/MRSheet.h"

class MRFacebookViewController;
class MRWebDialogView;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QVBoxLayout;

enum class MRFacebookDialogType { Login = 0, Register = 1 };

class MRFacebookViewControllerDelegate {
public:
    virtual void facebookDialogLoginCancelled(MRFacebookViewController* sender) = 0;
    virtual void facebookDialogLoginSuccessful(MRFacebookViewController* sender) = 0;
    virtual void facebookDialogLoginUnsuccessful(MRFacebookViewController* sender) = 0;
    virtual void facebookDialogSignUpCancelled(MRFacebookViewController* sender) = 0;
    virtual void facebookDialogSignUpSuccessful(MRFacebookViewController* sender) = 0;
    virtual void facebookDialogSignUpUnsuccessful(MRFacebookViewController* sender) = 0;

protected:
    ~MRFacebookViewControllerDelegate() = default;
};

class MRFacebookViewController final : public MRSheet {
    Q_OBJECT

public:
    explicit MRFacebookViewController(QWidget* parent = nullptr);
    ~MRFacebookViewController() override;

    // The Cancel button.
    void facebookButtonCancelled();

    // Every navigation of the web view's main frame passes here before it loads; true lets it
    // load. The redirect to the login-success page is taken and never loaded.
    bool webViewWillNavigate(const QUrl& url);

    MRFacebookDialogType dialogType = MRFacebookDialogType::Login;
    MRFacebookViewControllerDelegate* delegate = nullptr;

    // The web view, once the view is loaded and the web part could be loaded; nullptr otherwise.
    MRWebDialogView* webView() const { return webView_; }
    QPushButton* cancelButton() const { return cancelButton_; }

protected:
    void viewDidLoad() override;

private:
    void requestProfile(const QString& token);
    void profileReplyFinished(QNetworkReply* reply);
    void sendCancelled();
    void sendSuccessful();
    void sendUnsuccessful();

    MRWebDialogView* webView_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    QPointer<QNetworkReply> profileReply_;
    bool redirectCaught_ = false;
    bool finished_ = false;  // an outcome was sent; later replies are ignored
};
