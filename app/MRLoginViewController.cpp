/*
 * Builds the sign-in sheet as two columns: the e-mail form on the left, and the Facebook and
 * Google blocks with their own status line on the right. Clicks either validate the fields and
 * send a Mireth sign-in through MRAccountService, or hand off to the delegate. Social sign-ins
 * come back from the main window through googleSignInSucceded and facebookSignInSucceded. Both
 * sign-in callbacks hold a QPointer and re-enable or restore their control; on success they clear
 * the password and tell the delegate. showErrorStatus and showSocialError each clear the other
 * label before setting their own.
 */
#include "app/MRLoginViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRAccountService.h"
#include "app/MRLocalizedString.h"
#include "app/MRSheetWidgets.h"
#include "core/MRFieldRules.h"
#include "platform/app/SecretWipe.h"

namespace {

// The object name is the id that "#name" selectors in a style sheet match.
QPushButton* makeButton(const char* name, const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    return button;
}

// The button that is a whole provider block: flat, so the block's colour shows through, and as
// wide and tall as the block, so a click anywhere on the provider's text signs in rather than
// only one on a small square at its left edge.
QPushButton* makeBlockButton(const char* name, QWidget* block) {
    QPushButton* button = makeButton(name, QString(), block);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // Expanding horizontally, together with stretch 1 in the block's layout, lets the button fill
    // its block's row.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return button;
}

// Lays the provider's text (and the progress shown in its place) out inside the button; they let
// clicks through to it.
void fillBlockButton(QPushButton* button, QWidget* text, QWidget* progress = nullptr) {
    auto* inside = new QHBoxLayout(button);
    // The progress part is optional: a null entry is skipped, so the Facebook button gets only its
    // text.
    for (QWidget* part : {text, progress}) {
        if (part == nullptr) continue;
        part->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        // The text gets stretch 1 and the progress part 0, so the spinner keeps its own width at
        // the right and the text takes the rest.
        inside->addWidget(part, part == text ? 1 : 0);
    }
}

}  // namespace

MRLoginViewController::MRLoginViewController(MRAccountService& account, QWidget* parent)
    : MRSheet(parent), account_(account) {
    setObjectName("LoginViewController");
    auto* columns = new QHBoxLayout(this);

    leftView_ = new QWidget(this);
    leftView_->setObjectName("leftView");
    auto* left = new QVBoxLayout(leftView_);
    signInLableBlock_ = new QWidget(leftView_);
    signInLableBlock_->setObjectName("signInLableBlock");
    auto* block = new QVBoxLayout(signInLableBlock_);
    signInHeading_ = MRMakeSheetLabel("signInHeading", signInLableBlock_);
    signInHeading_->setText(MRLocalizedString("SIGNIN_TAG"));
    usingYourAccount_ = MRMakeSheetLabel("usingYourAccount", signInLableBlock_);
    usingYourAccount_->setText(MRLocalizedString("USE_YOUR_ACCOUNT"));
    block->addWidget(signInHeading_);
    block->addWidget(usingYourAccount_);
    left->addWidget(signInLableBlock_);

    emailTxt_ = new QLineEdit(leftView_);
    emailTxt_->setObjectName("emailTxt");
    emailTxt_->setPlaceholderText(MRLocalizedString("EMAIL_TAG"));
    passwordTxt_ = new QLineEdit(leftView_);
    passwordTxt_->setObjectName("passwordTxt");
    // Password echo only changes what is drawn; text() still returns the typed characters, which
    // loginButtonClicked and signInSucceeded read.
    passwordTxt_->setEchoMode(QLineEdit::Password);
    passwordTxt_->setPlaceholderText(MRLocalizedString("PASSWORD_TAG"));
    statusTxt_ = MRMakeSheetStatusLabel("statusTxt", leftView_);
    left->addWidget(emailTxt_);
    left->addWidget(passwordTxt_);
    left->addWidget(statusTxt_);

    auto* buttons = new QHBoxLayout();
    cancelButton_ = makeButton("cancelButton", MRLocalizedString("CANCEL_TITLE"), leftView_);
    loginButton_ = makeButton("loginButton", MRLocalizedString("SIGNIN_TAG"), leftView_);
    loginButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(loginButton_);
    left->addLayout(buttons);
    registerButton_ =
        makeButton("registerButton", MRLocalizedString("REGISTER_BTN_TAG"), leftView_);
    forgotPasswdButton_ =
        makeButton("forgotPasswdButton", MRLocalizedString("FORGOT_PASSWORD"), leftView_);
    // Flat, these two read as links; viewDidLoad gives them the link colour.
    for (QPushButton* link : {registerButton_, forgotPasswdButton_}) {
        link->setFlat(true);
        left->addWidget(link, 0, Qt::AlignLeft);
    }
    // Room the column does not need goes below the links: the buttons stay under the fields
    // and the status line between them holds only its text.
    left->addStretch(1);
    columns->addWidget(leftView_);

    rightView_ = new QWidget(this);
    rightView_->setObjectName("rightView");
    auto* right = new QVBoxLayout(rightView_);
    usingOtherAccount_ = MRMakeSheetLabel("usingOtherAccount", rightView_);
    usingOtherAccount_->setText(MRLocalizedString("USE_OTHER_ACCOUNT_TAG"));
    fbGoogleSigninStmt_ = MRMakeSheetLabel("fbGoogleSigninStmt", rightView_);
    fbGoogleSigninStmt_->setText(MRLocalizedString("SIGNIN_USING_FACEBOOK_OR_GOOGLE"));
    right->addWidget(usingOtherAccount_);
    right->addWidget(fbGoogleSigninStmt_);

    facebookView_ = new QWidget(rightView_);
    facebookView_->setObjectName("facebookView");
    auto* facebook = new QHBoxLayout(facebookView_);
    facebookBtn_ = makeBlockButton("facebookBtn", facebookView_);
    signInWithFbLabel_ = MRMakeSheetLabel("signInWithFbLabel", facebookBtn_);
    signInWithFbLabel_->setText(MRLocalizedString("SIGNIN_WITH_FACEBOOK"));
    fillBlockButton(facebookBtn_, signInWithFbLabel_);
    // Zero margins let the button reach the block's edges, so the whole coloured area takes the
    // click.
    facebook->setContentsMargins(0, 0, 0, 0);
    facebook->addWidget(facebookBtn_, 1);
    right->addWidget(facebookView_);

    googleView_ = new QWidget(rightView_);
    googleView_->setObjectName("googleView");
    auto* google = new QHBoxLayout(googleView_);
    googleBtn_ = makeBlockButton("googleBtn", googleView_);
    signInWithGoogleLabel_ = MRMakeSheetLabel("signInWithGoogleLabel", googleBtn_);
    signInWithGoogleLabel_->setText(MRLocalizedString("SIGNIN_WITH_GOOGLE"));
    googleBtnSpinner_ = new QProgressBar(googleBtn_);
    googleBtnSpinner_->setObjectName("googleBtnSpinner");
    // A 0..0 range makes the bar show a busy indicator instead of a value.
    googleBtnSpinner_->setRange(0, 0);
    fillBlockButton(googleBtn_, signInWithGoogleLabel_, googleBtnSpinner_);
    google->setContentsMargins(0, 0, 0, 0);
    google->addWidget(googleBtn_, 1);
    right->addWidget(googleView_);
    socialStatus_ = MRMakeSheetStatusLabel("socialStatus", rightView_);
    right->addWidget(socialStatus_);
    right->addStretch(1);
    columns->addWidget(rightView_);

    connect(loginButton_, &QPushButton::clicked, this, &MRLoginViewController::loginButtonClicked);
    connect(cancelButton_, &QPushButton::clicked, this,
            &MRLoginViewController::loginButtonCancelled);
    connect(registerButton_, &QPushButton::clicked, this,
            &MRLoginViewController::registerButtonClicked);
    connect(googleBtn_, &QPushButton::clicked, this, &MRLoginViewController::googleBtnClicked);
    connect(facebookBtn_, &QPushButton::clicked, this, &MRLoginViewController::facebookBtnClicked);
    connect(forgotPasswdButton_, &QPushButton::clicked, this,
            &MRLoginViewController::forgotPasswordButtonClicked);
    // textEdited fires only on edits by the user, not on setText, so viewWillAppear filling in the
    // e-mail does not clear the status messages.
    connect(emailTxt_, &QLineEdit::textEdited, this, &MRLoginViewController::controlTextDidChange);
    connect(passwordTxt_, &QLineEdit::textEdited, this,
            &MRLoginViewController::controlTextDidChange);
    resize(720, 360);
}

void MRLoginViewController::viewDidLoad() {
    // Each load resets the flag, so it reports only a sign-in made after this load.
    isLoginSuccessful = false;
    setSheetStyle(
        "MRLoginViewController { background-color: rgba(255, 255, 255, 51); }"
        "#leftView, #rightView, #signInLableBlock { background-color: rgb(42, 42, 42); }"
        "#facebookView { background-color: rgb(46, 68, 134); border-radius: 5px; }"
        "#googleView { background-color: rgb(56, 130, 242); border-radius: 5px; }"
        "#signInHeading { font-size: 16pt; font-weight: bold; }");
    // A plain QWidget paints a style-sheet background only with WA_StyledBackground set; without
    // it these blocks would not show their colours.
    for (QWidget* view : {leftView_, rightView_, signInLableBlock_, facebookView_, googleView_}) {
        view->setAttribute(Qt::WA_StyledBackground, true);
    }
    // Links from the first run on, whether or not an e-mail is stored, so they are readable
    // on the dark sheet and keep their place.
    setButtonColor(registerButton_);
    setButtonColor(forgotPasswdButton_);
    emailTxt_->setFrame(false);
    passwordTxt_->setFrame(false);
    // Hidden at load; socialSignIn shows it in place of the Google label only while its request
    // runs.
    googleBtnSpinner_->hide();
}

void MRLoginViewController::viewWillAppear() {
    const std::optional<QString> email = account_.storedEmail();
    // Without a stored e-mail, only the field is emptied and the method returns; labels and status
    // texts keep what they hold.
    if (!email) {
        emailTxt_->setText(QString());
        return;
    }
    emailTxt_->setText(*email);
    // With an e-mail stored, every label and button text is looked up again, and both status lines
    // are cleared.
    signInHeading_->setText(MRLocalizedString("SIGNIN_TAG"));
    usingYourAccount_->setText(MRLocalizedString("USE_YOUR_ACCOUNT"));
    usingOtherAccount_->setText(MRLocalizedString("USE_OTHER_ACCOUNT_TAG"));
    fbGoogleSigninStmt_->setText(MRLocalizedString("SIGNIN_USING_FACEBOOK_OR_GOOGLE"));
    signInWithFbLabel_->setText(MRLocalizedString("SIGNIN_WITH_FACEBOOK"));
    signInWithGoogleLabel_->setText(MRLocalizedString("SIGNIN_WITH_GOOGLE"));
    forgotPasswdButton_->setText(MRLocalizedString("FORGOT_PASSWORD"));
    registerButton_->setText(MRLocalizedString("REGISTER_BTN_TAG"));
    cancelButton_->setText(MRLocalizedString("CANCEL_TITLE"));
    loginButton_->setText(MRLocalizedString("SIGNIN_TAG"));
    passwordTxt_->setPlaceholderText(MRLocalizedString("PASSWORD_TAG"));
    socialStatus_->setText(QString());
    statusTxt_->setText(QString());
}

// A link look: the title in orange, underlined.
void MRLoginViewController::setButtonColor(QPushButton* button) {
    button->setStyleSheet(
        "QPushButton { color: orange; text-decoration: underline; border: none; }");
}

void MRLoginViewController::showErrorStatus(const char* key) {
    socialStatus_->setText(QString());
    statusTxt_->setText(MRLocalizedString(key));
}

void MRLoginViewController::showSocialError(const char* key) {
    statusTxt_->setText(QString());
    socialStatus_->setText(MRLocalizedString(key));
}

void MRLoginViewController::loginButtonClicked() {
    // Guards a direct call while a request is outstanding, since the button is disabled only for
    // that time.
    if (!loginButton_->isEnabled()) return;
    // A blank pasted around the address is not part of it and must not reach the service.
    const QString email = emailTxt_->text().trimmed();
    const QString password = passwordTxt_->text();
    // The check runs on the trimmed address, so an e-mail of only blanks, for example "   ",
    // counts as missing and shows INVALID_INPUT_VALUE before the format check.
    if (email.isEmpty() || password.isEmpty()) {
        showErrorStatus("INVALID_INPUT_VALUE");
        return;
    }
    // A format fault shows its own text from MREmailFaultMessage in the left status line and
    // clears the social one, as showErrorStatus does.
    if (const MREmailFault fault = MREmailFaultOf(email); fault != MREmailFault::None) {
        socialStatus_->setText(QString());
        statusTxt_->setText(MREmailFaultMessage(fault));
        return;
    }
    // Reachability is checked after all the local checks and before the button is disabled, so an
    // offline submit leaves the button enabled.
    if (!account_.isNetworkReachable()) {
        showErrorStatus("INTERNET_CONN_ERROR");
        return;
    }
    // One request per submit: the button waits for the reply.
    loginButton_->setEnabled(false);
    // The sheet may be replaced while the request runs; its result then goes nowhere.
    QPointer<MRLoginViewController> self(this);
    // The callback ignores its int; only the success flag chooses between signInSucceeded and the
    // invalid-credentials message.
    account_.signIn(email, password, MRSignInType::Mireth, [self](int, bool succeeded) {
        if (self == nullptr) return;
        // The button comes back on either outcome, so a failed attempt can be sent again.
        self->loginButton_->setEnabled(true);
        if (succeeded) {
            self->signInSucceeded();
        } else {
            self->showErrorStatus("INVALID_EMAIL_OR_PASSWORD");
        }
    });
}

void MRLoginViewController::googleSignInSucceded() {
    socialSignIn(MRSignInType::Google);
}

void MRLoginViewController::facebookSignInSucceded() {
    socialSignIn(MRSignInType::Facebook);
}

void MRLoginViewController::socialSignIn(MRSignInType type) {
    // Only Google has a spinner; for Facebook only the status line changes.
    const bool google = type == MRSignInType::Google;
    if (!account_.isNetworkReachable()) {
        showSocialError("INTERNET_CONN_ERROR");
        return;
    }
    if (google) {
        signInWithGoogleLabel_->hide();
        googleBtnSpinner_->show();
    }
    // The provider's account e-mail stands for both the e-mail and the password.
    const QString email = account_.userEmail();
    QPointer<MRLoginViewController> self(this);
    account_.signIn(email, email, type, [self, google](int, bool succeeded) {
        if (self == nullptr) return;
        // The Google label and spinner are restored before the outcome is handled, on success and
        // on failure alike.
        if (google) {
            self->signInWithGoogleLabel_->show();
            self->googleBtnSpinner_->hide();
        }
        if (succeeded) {
            self->signInSucceeded();
        } else {
            // Any failure is reported as the provider's account not being registered, since the
            // callback gets only the success flag.
            self->showSocialError(google ? "GOOGLE_ACCOUNT_NOT_REGISTERED"
                                         : "FACEBOOK_ACCOUNT_NOT_REGISTERED");
        }
    });
}

void MRLoginViewController::signInSucceeded() {
    // Set before the delegate is called, so the delegate already sees it true.
    isLoginSuccessful = true;
    // The sheet stays, hidden, for the whole session: it lets go of the password now, and the
    // last of the sign-in's holders wipes it (this one, when the request let go of it first).
    QString typed = passwordTxt_->text();
    passwordTxt_->clear();
    platform::wipeSecret(typed);
    // With no delegate set, the sheet only records the success and stays where it is.
    if (delegate != nullptr) delegate->loginDialogLoginSuccessful(this);
}

void MRLoginViewController::loginButtonCancelled() {
    // This and the hand-offs below do nothing when no delegate is set.
    if (delegate != nullptr) delegate->loginDialogCancelled(this);
}

void MRLoginViewController::registerButtonClicked() {
    if (delegate != nullptr) delegate->loginOpenRegisterDialog(this);
}

void MRLoginViewController::googleBtnClicked() {
    if (delegate != nullptr) delegate->googleSignInBtnClicked(this);
}

void MRLoginViewController::facebookBtnClicked() {
    if (delegate != nullptr) delegate->facebookSignInBtnClicked(this);
}

void MRLoginViewController::forgotPasswordButtonClicked() {
    // Goes straight to the account service; the delegate is not involved.
    account_.openPasswordResetPage();
}

void MRLoginViewController::controlTextDidChange() {
    // Any edit in either field clears both messages, since they describe the earlier input.
    statusTxt_->setText(QString());
    socialStatus_->setText(QString());
}
