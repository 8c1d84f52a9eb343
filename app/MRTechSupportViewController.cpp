/*
 * Collects a name, a reply address and a message and sends them as a tech-support request through
 * the signed-in user service. viewWillAppear resets the sheet for each showing: it prefills name
 * and e-mail from the service, clears the message and bumps generation_. sendTechSupport validates
 * the fields locally and checks reachability, then disables Send and shows a busy bar while the
 * request runs. The reply is applied only if the sheet still exists and no Cancel or new showing
 * has bumped generation_ since; typing in any field clears the status line.
 */
#include "app/MRTechSupportViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"
#include "app/MRSheetWidgets.h"
#include "app/MRSignedInUserService.h"
#include "core/MRFieldRules.h"
#include "platform/app/AppLog.h"

MRTechSupportViewController::MRTechSupportViewController(MRSignedInUserService& service,
                                                         QWidget* parent)
    : MRSheet(parent), service_(service) {
    setObjectName("TechSupportDialog");
    auto* layout = new QVBoxLayout(this);
    heading_ = new QLabel(this);
    heading_->setObjectName("heading");
    subHeading_ = new QLabel(this);
    subHeading_->setObjectName("subHeading");
    subHeading_->setWordWrap(true);
    name_ = new QLineEdit(this);
    name_->setObjectName("name");
    email_ = new QLineEdit(this);
    email_->setObjectName("email");
    suggestionText_ = new QPlainTextEdit(this);
    suggestionText_->setObjectName("suggestionText");
    status_ = MRMakeSheetStatusLabel("status", this);
    spinner_ = new QProgressBar(this);
    spinner_->setObjectName("spinner");
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    cancelBtn_ = new QPushButton(this);
    cancelBtn_->setObjectName("cancelBtn");
    sendBtn_ = new QPushButton(this);
    sendBtn_->setObjectName("sendBtn");
    for (QWidget* w : std::initializer_list<QWidget*>{heading_, subHeading_, name_, email_,
                                                      suggestionText_, status_, spinner_}) {
        layout->addWidget(w);
    }
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(cancelBtn_);
    buttons->addWidget(sendBtn_);
    layout->addLayout(buttons);
    connect(sendBtn_, &QPushButton::clicked, this,
            &MRTechSupportViewController::techSupportOKButton);
    connect(cancelBtn_, &QPushButton::clicked, this,
            &MRTechSupportViewController::techSupportCancelButton);
    // textEdited fires only for user edits, so the prefills done with setText in viewWillAppear do
    // not clear the status.
    for (QLineEdit* field : {name_, email_}) {
        connect(field, &QLineEdit::textEdited, this,
                &MRTechSupportViewController::controlTextDidChange);
    }
    // QPlainTextEdit offers only textChanged, which also fires on changes made by code; that is
    // why the clears of the message are wrapped in blockSignals.
    connect(suggestionText_, &QPlainTextEdit::textChanged, this,
            &MRTechSupportViewController::controlTextDidChange);
}

void MRTechSupportViewController::viewDidLoad() {
    setSheetStyle();
    setAttribute(Qt::WA_StyledBackground, true);
    suggestionText_->blockSignals(true);
    suggestionText_->clear();
    suggestionText_->blockSignals(false);
    status_->clear();
}

void MRTechSupportViewController::viewWillAppear() {
    // Each showing starts a new generation, so a reply to a send from an earlier showing is
    // ignored; resetting sending_ lets Send work again.
    ++generation_;
    sending_ = false;
    email_->setText(service_.userEmail());
    name_->setText(service_.userName());
    sendBtn_->setText(MRLocalizedString("SEND_TITLE"));
    sendBtn_->setEnabled(true);
    cancelBtn_->setText(MRLocalizedString("CANCEL_TITLE"));
    spinner_->hide();
    // The earlier status stays until the user types or sends: clearing the message must not
    // count as typing.
    suggestionText_->blockSignals(true);
    suggestionText_->clear();
    suggestionText_->blockSignals(false);
    heading_->setText(MRLocalizedString("TECH_SUPPORT_HEADING"));
    subHeading_->setText(MRLocalizedString("TECH_SUPPORT_SUBHEADING"));
    suggestionText_->setPlaceholderText(MRLocalizedString("TECH_SUPPORT_PROBLEM_SUGGESTION_TAG"));
}

void MRTechSupportViewController::techSupportOKButton() {
    sendTechSupport();
}

void MRTechSupportViewController::techSupportCancelButton() {
    // What is on its way no longer concerns this sheet.
    ++generation_;
    stopSending();
    if (delegate != nullptr) delegate->techSupportDialogCancelled(this);
}

void MRTechSupportViewController::controlTextDidChange() {
    status_->clear();
}

void MRTechSupportViewController::sendTechSupport() {
    if (sending_) return;
    status_->clear();
    const QString message = suggestionText_->toPlainText();
    // An empty message is ignored without any status text.
    if (message.isEmpty()) return;
    const QString name = name_->text();
    // The address the support team answers to: blanks around it are not part of it.
    const QString email = email_->text().trimmed();
    const MREmailFault emailFault = MREmailFaultOf(email);
    struct Check {
        bool failed;
        const char* message;
        int limit = 0;  // the length the message names
    };
    const Check checks[] = {
        {MRFieldLength(name) > kMRMaxFullNameLength, "NAME_TOO_LONG", kMRMaxFullNameLength},
        {emailFault != MREmailFault::None, MREmailFaultMessageKey(emailFault),
         emailFault == MREmailFault::TooLong ? kMRMaxEmailLength : 0},
        {MRFieldLength(message) > kMRMaxSupportMessageLength, "MESSAGE_TOO_LONG",
         kMRMaxSupportMessageLength},
    };
    // The first failing check wins, in the order name, e-mail, message.
    for (const Check& check : checks) {
        if (check.failed) {
            const QString text = MRLocalizedString(check.message);
            status_->setText(check.limit > 0 ? text.arg(check.limit) : text);
            return;
        }
    }
    // Reachability is tested only after the fields pass, so a field message takes precedence over
    // the connection error.
    if (!service_.isNetworkReachable()) {
        status_->setText(MRLocalizedString("INTERNET_CONN_ERROR"));
        return;
    }
    sending_ = true;
    // While sending, Send loses its caption and is disabled, and the spinner shows in its place.
    sendBtn_->setText(QString());
    sendBtn_->setEnabled(false);
    spinner_->show();
    const unsigned generation = generation_;
    QPointer<MRTechSupportViewController> self(this);
    // The trimmed address is sent, not the raw field text.
    service_.sendTechSupport(name, email, message, [self, generation](int status) {
        if (self == nullptr) return;
        if (generation != self->generation_) {
            platform::appLog("orvane: tech-support reply {} after the sheet was left; ignored",
                             status);
            return;
        }
        self->handleSendResponse(status);
    });
}

void MRTechSupportViewController::stopSending() {
    sending_ = false;
    spinner_->hide();
    sendBtn_->setText(MRLocalizedString("SEND_TITLE"));
    sendBtn_->setEnabled(true);
}

void MRTechSupportViewController::handleSendResponse(int status) {
    // Only 200 is success. Any other status, including 2 for no reply, shows the generic error and
    // leaves the message in place for another try.
    if (status == 200) {
        stopSending();
        if (delegate != nullptr) delegate->techSupportEmailSucceeded(this);
        return;
    }
    status_->setText(MRLocalizedString("PROCESSING_ERROR_MSG"));
    stopSending();
}
