/*
 * Shows a fixed confirmation sheet with a heading, a wrapped message and a default OK button. The
 * constructor only builds and names the widgets, and viewWillAppear sets their localized texts on
 * each showing. OK only notifies the delegate, which is left to close the sheet; with no delegate
 * set, the click does nothing.
 */
#include "app/MRTechSupportSuccessMsgViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"

MRTechSupportSuccessMsgViewController::MRTechSupportSuccessMsgViewController(QWidget* parent)
    : MRSheet(parent) {
    setObjectName("TechSupportSuccessMessage");
    auto* layout = new QVBoxLayout(this);
    heading_ = new QLabel(this);
    heading_->setObjectName("heading");
    successMsg_ = new QLabel(this);
    successMsg_->setObjectName("successMsg");
    successMsg_->setWordWrap(true);
    okBtn_ = new QPushButton(this);
    okBtn_->setObjectName("okBtn");
    // Lets Return confirm the sheet.
    okBtn_->setDefault(true);
    layout->addWidget(heading_);
    layout->addWidget(successMsg_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(okBtn_);
    layout->addLayout(buttons);
    connect(okBtn_, &QPushButton::clicked, this,
            &MRTechSupportSuccessMsgViewController::techSupportOKButton);
}

void MRTechSupportSuccessMsgViewController::viewDidLoad() {
    setSheetStyle();
    // Needed for the sheet to paint its stylesheet background.
    setAttribute(Qt::WA_StyledBackground, true);
}

void MRTechSupportSuccessMsgViewController::viewWillAppear() {
    heading_->setText(MRLocalizedString("TECH_SUPPORT_HEADING"));
    successMsg_->setText(MRLocalizedString("TECH_SUPPORT_SUCCESS_MSG"));
    okBtn_->setText(MRLocalizedString("OK_TITLE"));
}

void MRTechSupportSuccessMsgViewController::techSupportOKButton() {
    if (delegate != nullptr) delegate->techSupportSucessMsgClosed(this);
}
