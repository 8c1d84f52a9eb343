/*
 * Builds the volume notice, asks the system volume for the default level when the view loads, and
 * shows a statement that follows the latest answer; the OK button only informs the delegate, which
 * does the dismissing.
 */
#include "app/MRVolumeAdjustViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"
#include "platform/app/audio/SystemVolume.h"

MRVolumeAdjustViewController::MRVolumeAdjustViewController(platform::SystemVolume& volume,
                                                           QWidget* parent)
    : MRSheet(parent), volume_(volume) {
    setObjectName("VolumeAdjustController");
    auto* layout = new QVBoxLayout(this);
    heading_ = new QLabel(this);
    heading_->setObjectName("heading");
    subHeading_ = new QLabel(this);
    subHeading_->setObjectName("subHeading");
    subHeading_->setWordWrap(true);
    okButton_ = new QPushButton(MRLocalizedString("OK_TITLE"), this);
    okButton_->setObjectName("okButton");
    okButton_->setDefault(true);
    layout->addWidget(heading_);
    layout->addWidget(subHeading_);
    layout->addWidget(okButton_, 0, Qt::AlignRight);
    connect(okButton_, &QPushButton::clicked, this,
            &MRVolumeAdjustViewController::volumeOKButtonClicked);
    resize(460, 200);
}

void MRVolumeAdjustViewController::viewDidLoad() {
    setAutoFillBackground(true);
    setSheetStyle("#heading { font-size: 14pt; font-weight: bold; }");
    askForDefaultVolume();
}

void MRVolumeAdjustViewController::askForDefaultVolume() {
    // Answered asynchronously; the callback records whether a device took the level and redraws
    // the statement at once.
    volume_.setSystemVolumeAsync(kDefaultVolume, this, [this](bool taken) {
        volumeSet_ = taken;
        answered_ = true;
        showStatement();
    });
}

void MRVolumeAdjustViewController::viewWillAppear() {
    setLocalizedTexts();
}

void MRVolumeAdjustViewController::setLocalizedTexts() {
    setWindowTitle(MRLocalizedString("NOTIFICATION_TITLE"));
    heading_->setText(MRLocalizedString("NOTIFICATION_TITLE"));
    // Texts are set on every appearance, and the statement is redrawn with them so it keeps
    // matching the latest answer.
    showStatement();
}

void MRVolumeAdjustViewController::showStatement() {
    // Only claim the volume was set when a device took it, and claim nothing before the sound
    // server has answered.
    if (!answered_) {
        subHeading_->clear();
        return;
    }
    subHeading_->setText(
        MRLocalizedString(volumeSet_ ? "VOLUME_ADJUSTMENT_STATEMENT" : "VOLUME_NOT_SET_STATEMENT"));
}

void MRVolumeAdjustViewController::volumeOKButtonClicked() {
    // Without a delegate the button does nothing; the sheet does not close itself.
    if (delegate != nullptr) delegate->volumeAdjustmentDialogClosed(this);
}

void MRVolumeAdjustViewController::setDefaultValues() {
    // answered_ stays true from the earlier reply, so the previous statement shows until the new
    // request is answered.
    askForDefaultVolume();
}
