/*
 * Each kOVShowIndexInfoNotification passes through showOVIndexInfo to showIndex, the only place
 * both value labels are written, so they change together.
 */
#include "signals/MRRightSideInfoViewController.h"

#include <QVBoxLayout>
#include <string>

#include "core/MRNotificationNames.h"
#include "platform/app/LocalizedStrings.h"
#include "signals/MRIndexInfoText.h"

MRRightSideInfoViewController::MRRightSideInfoViewController(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    indexNumTag_ = new QLabel(this);
    indexNum_ = new QLabel(this);
    frequencyHz_ = new QLabel(this);
    indexNumTag_->setStyleSheet(QStringLiteral("color: #aaaaaa;"));
    indexNum_->setStyleSheet(QStringLiteral("color: white; font-size: 28px; font-weight: bold;"));
    frequencyHz_->setStyleSheet(QStringLiteral("color: white;"));
    column->addWidget(indexNumTag_);
    column->addWidget(indexNum_);
    column->addWidget(frequencyHz_);

    showIndex(0, QStringLiteral("00000 Hz"));
    observers_.push_back(platform::NotificationCenter::defaultCenter().observe(
        kOVShowIndexInfoNotification, nullptr,
        [this](const platform::Notification& n) { showOVIndexInfo(n); }));
}

void MRRightSideInfoViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The tag is looked up each time the panel shows, not at construction.
    indexNumTag_->setText(platform::localizedString(QStringLiteral("INDEX_NUMBER_TAG")));
}

void MRRightSideInfoViewController::showOVIndexInfo(const platform::Notification& notification) {
    const auto index = notification.userInfo.value<int>(kOVCurrentIndexNumber);
    const auto text = notification.userInfo.value<std::string>(kOVCurrentFrequency);
    // Both the index and the frequency text must be present; a notification missing either leaves
    // the panel unchanged.
    if (!index || !text) return;
    showIndex(*index, QString::fromStdString(*text));
}

void MRRightSideInfoViewController::showIndex(int index, const QString& frequency) {
    // MRIndexNumberText formats the number, and the frequency text is shown as received.
    indexNum_->setText(MRIndexNumberText(index));
    frequencyHz_->setText(frequency);
}
