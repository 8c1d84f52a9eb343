/*
 * Builds the sheet that tells the user the version is outdated: a dark container holding a bold
 * heading, a wrapped warning and a right-aligned OK button. Styles are set in viewDidLoad; the
 * localized texts are set in viewWillAppear, so they are filled each time the sheet appears. The
 * OK button only reports to the delegate, which dismisses the sheet.
 */
#include "app/MROutdatedVersionDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"

MROutdatedVersionDialog::MROutdatedVersionDialog(QWidget* parent) : MRSheet(parent) {
    setObjectName("MROutdatedVersionDialog");
    auto* outer = new QVBoxLayout(this);
    // Zero margins let the styled container fill the whole sheet.
    outer->setContentsMargins(0, 0, 0, 0);
    containerView_ = new QWidget(this);
    containerView_->setObjectName("containerView");
    outer->addWidget(containerView_);
    auto* layout = new QVBoxLayout(containerView_);
    heading_ = new QLabel(containerView_);
    heading_->setObjectName("heading");
    warningMsg_ = new QLabel(containerView_);
    warningMsg_->setObjectName("warningMsg");
    warningMsg_->setWordWrap(true);
    okBtn_ = new QPushButton(containerView_);
    okBtn_->setObjectName("okBtn");
    layout->addWidget(heading_);
    layout->addWidget(warningMsg_);
    layout->addWidget(okBtn_, 0, Qt::AlignRight);
    connect(okBtn_, &QPushButton::clicked, this,
            &MROutdatedVersionDialog::outdatedVersionDialogOKButton);
    resize(460, 180);
}

void MROutdatedVersionDialog::viewDidLoad() {
    // A plain QWidget paints a style-sheet background only with WA_StyledBackground set, so the
    // container's dark colour depends on it.
    containerView_->setAttribute(Qt::WA_StyledBackground, true);
    setSheetStyle(
        "#containerView { background-color: rgb(42, 42, 42); }"
        " #heading { font-size: 14pt; font-weight: bold; }");
}

void MROutdatedVersionDialog::viewWillAppear() {
    okBtn_->setText(MRLocalizedString("OK_TITLE"));
    heading_->setText(MRLocalizedString("OUTDATED_DIALOG_HEADING"));
    warningMsg_->setText(MRLocalizedString("OUTDATED_DIALOG_SUBHEADING"));
}

void MROutdatedVersionDialog::outdatedVersionDialogOKButton() {
    // With no delegate, the click does nothing and the sheet stays open.
    if (delegate != nullptr) delegate->outdatedVersionDialogClosed(this);
}
