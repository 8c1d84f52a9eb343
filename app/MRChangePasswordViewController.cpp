/*
 * Builds the change-password sheet and sends one change at a time. viewDidLoad makes typing clear
 * the status line, and viewWillAppear resets the fields, texts and sending state.
 * submitPasswordChange checks the three fields and reachability, locks the update button and sends
 * the request. The reply goes through a guarded pointer and a generation check before
 * handleChangePasswordStatus turns the status into a message or a delegate call. generation_ is
 * shared by cancel, reappearance and the pending callback: once any of them bumps it, the pending
 * reply is stale.
 */
#include "app/MRChangePasswordViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"
#include "app/MRSheetWidgets.h"
#include "app/MRSignedInUserService.h"
#include "platform/app/AppLog.h"

MRChangePasswordViewController::MRChangePasswordViewController(MRSignedInUserService& service,
                                                               QWidget* parent)
    : MRSheet(parent), service_(service) {
    setObjectName("ChangePasswordViewController");
    auto* layout = new QVBoxLayout(this);
    changePasswordTitle_ = new QLabel(this);
    changePasswordTitle_->setObjectName("changePasswordTitle");
    layout->addWidget(changePasswordTitle_);
    // names and fields are parallel arrays: the widget named names[i] is stored through fields[i],
    // which fills the three member pointers in order.
    const char* names[] = {"currentPasswordTxt", "novaPasswordTxt", "confirmNewPasswdTxt"};
    QLineEdit** fields[] = {&currentPasswordTxt_, &novaPasswordTxt_, &confirmNewPasswdTxt_};
    for (int i = 0; i < 3; ++i) {
        auto* field = new QLineEdit(this);
        field->setObjectName(names[i]);
        field->setEchoMode(QLineEdit::Password);
        layout->addWidget(field);
        *fields[i] = field;
    }
    statusChgPasswd_ = MRMakeSheetStatusLabel("statusChgPasswd", this);
    spinner_ = new QProgressBar(this);
    spinner_->setObjectName("spinner");
    // A range of 0 to 0 makes the bar a busy indicator with no progress value.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    layout->addWidget(statusChgPasswd_);
    layout->addWidget(spinner_);
    cancelBtn_ = new QPushButton(this);
    cancelBtn_->setObjectName("cancelBtn");
    updateBtn_ = new QPushButton(this);
    updateBtn_->setObjectName("updateBtn");
    updateBtn_->setDefault(true);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(cancelBtn_);
    buttons->addWidget(updateBtn_);
    layout->addLayout(buttons);
    connect(updateBtn_, &QPushButton::clicked, this,
            &MRChangePasswordViewController::updatePassword);
    connect(cancelBtn_, &QPushButton::clicked, this,
            &MRChangePasswordViewController::cancelButtonClicked);
}

void MRChangePasswordViewController::viewDidLoad() {
    setSheetStyle();
    setAttribute(Qt::WA_StyledBackground, true);
    for (QLineEdit* field : {currentPasswordTxt_, novaPasswordTxt_, confirmNewPasswdTxt_}) {
        field->clear();
        // Typing, not the sheet's own clearing, empties the status line.
        connect(field, &QLineEdit::textEdited, this,
                &MRChangePasswordViewController::controlTextDidChange);
    }
    statusChgPasswd_->clear();
}

void MRChangePasswordViewController::viewWillAppear() {
    // Bumping the generation makes a reply still pending from an earlier showing stale, so it is
    // logged and dropped.
    ++generation_;
    changePasswordTitle_->setText(MRLocalizedString("CHANGE_PASSWORD_TITLE"));
    for (QLineEdit* field : {currentPasswordTxt_, novaPasswordTxt_, confirmNewPasswdTxt_}) {
        field->clear();
    }
    stopSending();
    cancelBtn_->setText(MRLocalizedString("CANCEL_TITLE"));
    currentPasswordTxt_->setPlaceholderText(MRLocalizedString("CURRENT_PASSWORD"));
    novaPasswordTxt_->setPlaceholderText(MRLocalizedString("NEW_PASSWORD"));
    confirmNewPasswdTxt_->setPlaceholderText(MRLocalizedString("CONFIRM_NEW_PASSWORD"));
    statusChgPasswd_->clear();
}

void MRChangePasswordViewController::updatePassword() {
    submitPasswordChange();
}

void MRChangePasswordViewController::cancelButtonClicked() {
    ++generation_;
    stopSending();
    if (delegate != nullptr) delegate->changePasswordCancelled(this);
}

void MRChangePasswordViewController::controlTextDidChange() {
    statusChgPasswd_->clear();
}

void MRChangePasswordViewController::submitPasswordChange() {
    // Re-entry guard: a second click or Return while a request is on its way does nothing.
    if (sending_) return;
    const QString current = currentPasswordTxt_->text();
    const QString replacement = novaPasswordTxt_->text();
    const QString confirmation = confirmNewPasswdTxt_->text();
    // An empty field ends the submit without setting any status text.
    if (current.isEmpty() || replacement.isEmpty() || confirmation.isEmpty()) return;
    if (replacement != confirmation) {
        statusChgPasswd_->setText(MRLocalizedString("CHANGE_PASSWD_CONFIRM_PASSWD_NOT_MATCH"));
        return;
    }
    if (!service_.isNetworkReachable()) {
        statusChgPasswd_->setText(MRLocalizedString("INTERNET_CONN_ERROR"));
        return;
    }
    sending_ = true;
    updateBtn_->setText(QString());
    updateBtn_->setEnabled(false);
    spinner_->show();
    // The generation and a guarded pointer are captured so the reply can tell whether the sheet
    // still exists and is still the same showing; the new password is captured by value so it can
    // be stored on success.
    const unsigned generation = generation_;
    QPointer<MRChangePasswordViewController> self(this);
    service_.changePassword(current, replacement, [self, generation, replacement](int status) {
        if (self == nullptr) return;
        if (generation != self->generation_) {
            platform::appLog("orvane: password-change reply {} after the sheet was left; ignored",
                             status);
            return;
        }
        self->handleChangePasswordStatus(status, replacement);
    });
}

// Restores the idle state: clears the sending flag, hides the spinner, puts back the update title
// and re-enables the button; the status line is left as it is.
void MRChangePasswordViewController::stopSending() {
    sending_ = false;
    spinner_->hide();
    updateBtn_->setText(MRLocalizedString("UPDATE_TITLE"));
    updateBtn_->setEnabled(true);
}

void MRChangePasswordViewController::handleChangePasswordStatus(int status,
                                                                const QString& newPassword) {
    // The button is unlocked before any outcome, so the user can retry after an error message.
    stopSending();
    // 401 ends the session, so the status is shown and the delegate told; 206 means the current
    // password was wrong; 200 succeeded; any other status shows the generic processing error.
    if (status == 401) {
        statusChgPasswd_->setText(MRLocalizedString("INVALID_TOKEN"));
        if (delegate != nullptr) delegate->changePasswordTokenRefused(this);
        return;
    }
    if (status == 206) {
        statusChgPasswd_->setText(MRLocalizedString("OLD_PASSWORD_INCORRECT"));
        return;
    }
    if (status == 200) {
        // The next start-up signs in with the keychain's copy: the old one would now fail.
        if (!service_.storeChangedPassword(newPassword)) {
            platform::appLog("orvane: the new password could not be kept in the keychain");
        }
        if (delegate != nullptr) delegate->changePasswordSuccessful(this);
        return;
    }
    statusChgPasswd_->setText(MRLocalizedString("PROCESSING_ERROR_MSG"));
}
