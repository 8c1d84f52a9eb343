/*
 * Builds the registration sheet's widgets and wires them to actions that check the fields, send a
 * pre-registration request through the account service and act on its reply code. send marks the
 * pending route, disables the three request buttons and passes a callback that holds a weak
 * pointer and the current generation; handleResult runs only if the sheet still exists and Cancel
 * has not bumped the generation since. endRequest undoes what send and the click handlers showed
 * for that route. Google and Facebook sign-ups reach socialPreRegister only after the main window
 * has filled the user record.
 */
#include "app/MRRegisterViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRAccountService.h"
#include "app/MRLocalizedString.h"
#include "app/MRLoginViewController.h"
#include "app/MRSheetWidgets.h"
#include "core/MRFieldRules.h"
#include "core/MRUserInfo.h"
#include "platform/app/AppLog.h"

namespace {

QLineEdit* makeField(const char* name, QWidget* parent, bool secret) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    if (secret) field->setEchoMode(QLineEdit::Password);
    return field;
}

QWidget* makeLine(const char* name, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(name);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground, true);
    return line;
}

QProgressBar* makeSpinner(const char* name, QWidget* parent) {
    auto* spinner = new QProgressBar(parent);
    spinner->setObjectName(name);
    // A range of 0 to 0 makes the bar an endless busy indicator rather than a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->hide();
    return spinner;
}

// A provider block: a flat button as large as the block, its label (and spinner) inside, so a
// click anywhere on the provider's text starts it.
QPushButton* makeProviderBlock(const char* viewName, const char* buttonName, QWidget* parent,
                               QWidget*& view, QLabel*& label, const char* labelName,
                               QProgressBar* spinner = nullptr) {
    view = new QWidget(parent);
    view->setObjectName(viewName);
    view->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QHBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* button = new QPushButton(view);
    button->setObjectName(buttonName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    label = MRMakeSheetLabel(labelName, button);
    auto* inside = new QHBoxLayout(button);
    for (QWidget* part : {static_cast<QWidget*>(label), static_cast<QWidget*>(spinner)}) {
        if (part == nullptr) continue;
        part->setParent(button);
        // The label and spinner ignore the mouse, so a click on them lands on the button under
        // them.
        part->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        // Only the label stretches; the spinner keeps its own width at the side.
        inside->addWidget(part, part == label ? 1 : 0);
    }
    layout->addWidget(button, 1);
    return button;
}

}  // namespace

MRRegisterViewController::MRRegisterViewController(MRAccountService& account, QWidget* parent)
    : MRSheet(parent), account_(account) {
    setObjectName("RegisterViewController");
    auto* outer = new QVBoxLayout(this);
    containerView_ = new QWidget(this);
    containerView_->setObjectName("containerView");
    outer->addWidget(containerView_);
    auto* column = new QVBoxLayout(containerView_);

    heading_ = MRMakeSheetLabel("heading", containerView_);
    column->addWidget(heading_);
    auto* names = new QHBoxLayout();
    firstName_ = makeField("firstName", containerView_, false);
    lastName_ = makeField("lastName", containerView_, false);
    names->addWidget(firstName_);
    names->addWidget(lastName_);
    column->addLayout(names);
    email_ = makeField("email", containerView_, false);
    // Part of the sheet's layout, not of its appearing steps (which name the other fields).
    email_->setPlaceholderText(MRLocalizedString("EMAIL_TAG"));
    password_ = makeField("password", containerView_, true);
    confirmPassword_ = makeField("confirmPassword", containerView_, true);
    column->addWidget(email_);
    column->addWidget(password_);
    column->addWidget(confirmPassword_);
    status_ = MRMakeSheetStatusLabel("status", containerView_);
    column->addWidget(status_);

    auto* buttons = new QHBoxLayout();
    cancelBtn_ = new QPushButton(containerView_);
    cancelBtn_->setObjectName("cancelBtn");
    registerBtn_ = new QPushButton(containerView_);
    registerBtn_->setObjectName("registerBtn");
    registerBtn_->setDefault(true);
    // The spinner sits inside the button: the button's text is cleared while it spins.
    registerBtnSpinner_ = makeSpinner("registerBtnSpinner", registerBtn_);
    auto* insideRegister = new QHBoxLayout(registerBtn_);
    insideRegister->setContentsMargins(2, 2, 2, 2);
    registerBtnSpinner_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    insideRegister->addWidget(registerBtnSpinner_);
    buttons->addWidget(cancelBtn_);
    buttons->addWidget(registerBtn_);
    column->addLayout(buttons);

    horizontalLine1_ = makeLine("horizontalLine1", containerView_);
    orLabel_ = MRMakeSheetLabel("orLabel", containerView_);
    orLabel_->setAlignment(Qt::AlignCenter);
    horizontalLine2_ = makeLine("horizontalLine2", containerView_);
    auto* separator = new QHBoxLayout();
    separator->addWidget(horizontalLine1_, 1);
    separator->addWidget(orLabel_);
    separator->addWidget(horizontalLine2_, 1);
    column->addLayout(separator);

    facebookBtn_ = makeProviderBlock("facebookView", "facebookBtn", containerView_, facebookView_,
                                     fbBtnLabel_, "fbBtnLabel");
    googleBtnSpinner_ = makeSpinner("googleBtnSpinner", containerView_);
    googleBtn_ = makeProviderBlock("googleView", "googleBtn", containerView_, googleView_,
                                   googleBtnLabel_, "googleBtnLabel", googleBtnSpinner_);
    column->addWidget(facebookView_);
    column->addWidget(googleView_);

    connect(registerBtn_, &QPushButton::clicked, this,
            &MRRegisterViewController::registerxButtonClicked);
    connect(cancelBtn_, &QPushButton::clicked, this,
            &MRRegisterViewController::registerButtonCancelled);
    connect(googleBtn_, &QPushButton::clicked, this,
            &MRRegisterViewController::googleSignUpBtnClicked);
    connect(facebookBtn_, &QPushButton::clicked, this,
            &MRRegisterViewController::facebookSignUpBtnClicked);
    for (QLineEdit* field : {firstName_, lastName_, email_, password_, confirmPassword_}) {
        // textEdited fires only for user edits, so setText calls such as the password reset in
        // viewWillAppear leave the status alone.
        connect(field, &QLineEdit::textEdited, this,
                &MRRegisterViewController::controlTextDidChange);
    }
    resize(420, 480);
}

void MRRegisterViewController::viewDidLoad() {
    setSheetStyle(
        "MRRegisterViewController { background-color: rgba(255, 255, 255, 51); }"
        "#containerView { background-color: rgb(42, 42, 42); }"
        "#facebookView { background-color: rgb(46, 68, 134); border-radius: 5px; }"
        "#googleView { background-color: rgb(56, 130, 242); border-radius: 5px; }"
        "#horizontalLine1, #horizontalLine2 { background-color: rgba(255, 255, 255, 102); }"
        "#heading { font-size: 16pt; font-weight: bold; }");
    containerView_->setAttribute(Qt::WA_StyledBackground, true);
    status_->setText(QString());
}

void MRRegisterViewController::viewWillAppear() {
    password_->setText(QString());
    confirmPassword_->setText(QString());
    registerBtnSpinner_->hide();
    googleBtnSpinner_->hide();
    googleBtnLabel_->show();
    heading_->setText(MRLocalizedString("SIGNUP_TAG"));
    firstName_->setPlaceholderText(MRLocalizedString("FIRST_NAME_TAG"));
    lastName_->setPlaceholderText(MRLocalizedString("LAST_NAME_TAG"));
    password_->setPlaceholderText(MRLocalizedString("PASSWORD_TAG"));
    confirmPassword_->setPlaceholderText(MRLocalizedString("CONFIRM_PASSWORD_TAG"));
    // While an e-mail request is pending the button's text stays blank; endRequest puts it back.
    if (pendingRoute_ != Route::Email) registerBtn_->setText(MRLocalizedString("REGISTER_BTN_TAG"));
    fbBtnLabel_->setText(MRLocalizedString("SIGNUP_WITH_FACEBOOK"));
    googleBtnLabel_->setText(MRLocalizedString("SIGNUP_WITH_GOOGLE"));
    orLabel_->setText(MRLocalizedString("OR_TAG"));
    cancelBtn_->setText(MRLocalizedString("CANCEL_TITLE"));
}

void MRRegisterViewController::setStatus(const char* key, int limit) {
    const QString text = MRLocalizedString(key);
    // A limit above zero fills the message's first placeholder through QString::arg; with 0 the
    // text is shown as it is.
    status_->setText(limit > 0 ? text.arg(limit) : text);
}

bool MRRegisterViewController::validateFields() {
    struct Check {
        bool failed;
        const char* message;
        int limit = 0;  // the length the message names
    };
    const MREmailFault emailFault = MREmailFaultOf(email_->text());
    const auto tooLong = [](const QLineEdit* field, int limit) {
        // MRFieldLength decides how length is counted, not QString::size.
        return MRFieldLength(field->text()) > limit;
    };
    // Canonically equivalent texts (a precomposed letter and its decomposed form) are equal.
    const bool passwordsDiffer = password_->text().normalized(QString::NormalizationForm_C) !=
                                 confirmPassword_->text().normalized(QString::NormalizationForm_C);
    // Each field's length is checked with the field: a pasted page of text in a name is named
    // there, before the fields below it.
    const Check checks[] = {
        {firstName_->text().isEmpty(), "FIRST_NAME_NOT_VALID"},
        {tooLong(firstName_, kMRMaxNameLength), "FIRST_NAME_TOO_LONG", kMRMaxNameLength},
        {lastName_->text().isEmpty(), "LAST_NAME_NOT_VALID"},
        {tooLong(lastName_, kMRMaxNameLength), "LAST_NAME_TOO_LONG", kMRMaxNameLength},
        {emailFault != MREmailFault::None, MREmailFaultMessageKey(emailFault),
         emailFault == MREmailFault::TooLong ? kMRMaxEmailLength : 0},
        {password_->text().isEmpty(), "PASSWORD_NOT_VALID"},
        {tooLong(password_, kMRMaxPasswordLength), "PASSWORD_TOO_LONG", kMRMaxPasswordLength},
        {confirmPassword_->text().isEmpty(), "CONFIRM_PASSWORD_NOT_VALID"},
        {passwordsDiffer, "PASSWORD_NOT_MATCH"},
    };
    // Stops at the first failure, so only one message shows: an empty first name hides a bad
    // e-mail until the name is filled.
    for (const Check& check : checks) {
        if (check.failed) {
            setStatus(check.message, check.limit);
            return false;
        }
    }
    return true;
}

void MRRegisterViewController::registerxButtonClicked() {
    // A second click while a request is out does nothing; the button is disabled too, but the
    // check covers calls made directly.
    if (isRequestPending()) return;
    if (!validateFields()) return;
    if (!account_.isNetworkReachable()) {
        setStatus("INTERNET_CONN_ERROR");
        return;
    }
    registerBtn_->setText(QString());
    registerBtnSpinner_->show();
    // Blanks pasted around the address are not part of it (the e-mail check ignores them too).
    const QString email = email_->text().trimmed();
    MRUserInfo& user = account_.userInfo();
    user.signInType = MRSignInType::Mireth;
    user.email = email;
    // The password is kept in the user record untrimmed, as typed; handleResult clears it only on
    // a 200 reply.
    user.password = password_->text();
    user.firstName = firstName_->text();
    user.lastName = lastName_->text();
    send(Route::Email, email, password_->text(), MRSignInType::Mireth);
}

void MRRegisterViewController::googleSignUpSucceded() {
    socialPreRegister(Route::Google);
}

void MRRegisterViewController::facebookSignUpSucceded() {
    socialPreRegister(Route::Facebook);
}

void MRRegisterViewController::socialPreRegister(Route route) {
    // No field checks here: the e-mail comes from the record the main window filled in.
    if (isRequestPending()) return;
    if (!account_.isNetworkReachable()) {
        setStatus("INTERNET_CONN_ERROR");
        return;
    }
    if (route == Route::Google) {
        // Only Google has a spinner; Facebook's block shows no progress beyond its disabled
        // button.
        googleBtnLabel_->hide();
        googleBtnSpinner_->show();
    }
    // The provider's account e-mail stands for both the e-mail and the credential.
    const QString email = account_.userInfo().email;
    send(route, email, email,
         route == Route::Google ? MRSignInType::Google : MRSignInType::Facebook);
}

void MRRegisterViewController::send(Route route, const QString& email, const QString& password,
                                    MRSignInType type) {
    // Set before the call, so isRequestPending is already true if the reply arrives at once.
    pendingRoute_ = route;
    for (QPushButton* button : {registerBtn_, googleBtn_, facebookBtn_}) button->setEnabled(false);
    // The weak pointer lets a reply that comes after the sheet is destroyed do nothing instead of
    // touching freed memory.
    QPointer<MRRegisterViewController> self(this);
    const unsigned generation = generation_;
    account_.preRegister(email, password, type, [self, generation, route](int code) {
        if (self == nullptr) return;
        // Cancel bumps generation_, so a reply to the request it cancelled carries an older number
        // and is dropped.
        if (generation != self->generation_) {
            platform::appLog("orvane: a pre-registration reply ({}) came after Cancel; dropped",
                             code);
            return;
        }
        self->handleResult(route, code);
    });
}

void MRRegisterViewController::endRequest(Route route) {
    pendingRoute_ = Route::None;
    for (QPushButton* button : {registerBtn_, googleBtn_, facebookBtn_}) button->setEnabled(true);
    // Route::None, used by Cancel, resets both the e-mail and the Google indicators, since either
    // may be showing.
    if (route == Route::Email || route == Route::None) {
        registerBtnSpinner_->hide();
        registerBtn_->setText(MRLocalizedString("REGISTER_BTN_TAG"));
    }
    if (route == Route::Google || route == Route::None) {
        googleBtnLabel_->show();
        googleBtnSpinner_->hide();
    }
}

void MRRegisterViewController::handleResult(Route route, int code) {
    // The request's indicators are reset before any delegate call, so the sheet is ready again
    // even if the delegate closes or reuses it.
    endRequest(route);
    // 406 means refused: the message names the route, and any route that is not e-mail or Google
    // gets the Facebook text.
    if (code == 406) {
        setStatus(route == Route::Email    ? "EMAIL_ALREADY_REGISTERED"
                  : route == Route::Google ? "GOOGLE_ACCOUNT_ALREADY_REGISTERED"
                                           : "FACEBOOK_ACCOUNT_ALREADY_REGISTERED");
    } else if (code == 401) {
        // 401 means not registered yet; the delegate leads on to the next step of sign-up.
        if (delegate != nullptr) delegate->signUpPreRegisterSuccessful(this);
    } else if (code == 200) {
        // Signed in: the keychain holds the credential now; the record need not.
        account_.userInfo().password.clear();
        if (delegate != nullptr) delegate->registerDialogLoginSuccessful(this);
    } else {
        // Any other code, including network failures the service reports as codes, shows the
        // generic processing error.
        setStatus("PROCESSING_ERROR_MSG");
    }
}

void MRRegisterViewController::registerButtonCancelled() {
    if (isRequestPending()) {
        // The order matters: requests are cancelled and the generation bumped before the buttons
        // are re-enabled, so a late reply cannot act on a new request.
        account_.cancelRegistrationRequests();
        ++generation_;
        endRequest(Route::None);
    }
    // The delegate is told even when nothing was pending.
    if (delegate != nullptr) delegate->registerDialogCancelled(this);
}

void MRRegisterViewController::googleSignUpBtnClicked() {
    if (isRequestPending()) return;
    if (delegate != nullptr) delegate->signUpGoogleBtnClicked(this);
}

void MRRegisterViewController::facebookSignUpBtnClicked() {
    if (isRequestPending()) return;
    if (delegate != nullptr) delegate->signUpFacebookBtnClicked(this);
}

void MRRegisterViewController::showSocialErrorWithError(const QString& text) {
    // Shown explicitly, as the status label may have been hidden elsewhere.
    status_->show();
    status_->setText(text);
}

void MRRegisterViewController::controlTextDidChange() {
    // Any user edit clears the last message, so an old error does not stay beside corrected
    // fields.
    status_->setText(QString());
}
