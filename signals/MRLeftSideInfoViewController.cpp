/*
 * Shows the user's name and the current band's signal type, number and centre frequency in a
 * four-row grid of grey tags beside bold white values. The values change only through two
 * notifications: kOVShowIndexInfoNotification fills the band rows, and
 * OVUserInfoRefreshNotification rereads the name from userNameSource_. Each time the widget is
 * shown, the tags are given their localized texts again.
 */
#include "signals/MRLeftSideInfoViewController.h"

#include <QGridLayout>
#include <string>

#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "platform/app/LocalizedStrings.h"
#include "signals/MRIndexInfoText.h"

MRLeftSideInfoViewController::MRLeftSideInfoViewController(QWidget* parent)
    : MRLeftSideInfoViewController([] { return MRUserInfo::sharedInstance().getName(); }, parent) {}

MRLeftSideInfoViewController::MRLeftSideInfoViewController(std::function<QString()> userName,
                                                           QWidget* parent)
    : QWidget(parent), userNameSource_(std::move(userName)) {
    auto* grid = new QGridLayout(this);
    // Creates each tag and styles it grey, then puts it with its value in column 0 and column 1 of
    // the given row.
    auto addRow = [&](int row, QLabel*& tag, QLabel* value) {
        tag = new QLabel(this);
        tag->setStyleSheet(QStringLiteral("color: #aaaaaa;"));
        // For the value alone: a rule without a selector would reach the name's tooltip too
        // (white on the tooltip's pale ground).
        value->setObjectName(QStringLiteral("infoValue"));
        // All four values share this object name, and each sheet's rule applies only to its own
        // label.
        value->setStyleSheet(QStringLiteral("#infoValue { color: white; font-weight: bold; }"));
        grid->addWidget(tag, row, 0);
        grid->addWidget(value, row, 1);
    };
    userName_ = new MRElidedLabel(this);
    signalType_ = new QLabel(this);
    indexNum_ = new QLabel(this);
    frequency_ = new QLabel(this);
    addRow(0, userNameTag_, userName_);
    addRow(1, signalTypeTag_, signalType_);
    addRow(2, indexNumTag_, indexNum_);
    addRow(3, frequencyTag_, frequency_);
    // Until the first notification the values show the layout's placeholders.
    signalType_->setText(QStringLiteral("-"));
    indexNum_->setText(QStringLiteral("000"));
    frequency_->setText(QStringLiteral("00000 Hz"));

    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(
        center.observe(kOVShowIndexInfoNotification, nullptr,
                       [this](const platform::Notification& n) { showOVIndexInfo(n); }));
    observers_.push_back(
        center.observe(OVUserInfoRefreshNotification, nullptr,
                       [this](const platform::Notification& n) { refreshCustomerName(n); }));
}

void MRLeftSideInfoViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Setting the tags on every show picks up the current localized texts.
    userNameTag_->setText(platform::localizedString(QStringLiteral("NAME_TAG")));
    signalTypeTag_->setText(platform::localizedString(QStringLiteral("SIGNAL_TYPE_TAG")));
    indexNumTag_->setText(platform::localizedString(QStringLiteral("INDEX_NUMBER_TAG")));
    frequencyTag_->setText(platform::localizedString(QStringLiteral("CENTRAL_FREQUENCY_TAG")));
}

void MRLeftSideInfoViewController::showOVIndexInfo(const platform::Notification& notification) {
    const auto index = notification.userInfo.value<int>(kOVCurrentIndexNumber);
    const auto text = notification.userInfo.value<std::string>(kOVCurrentFrequency);
    const auto type = notification.userInfo.value<std::string>(kOVCurrentSignalType);
    // All three keys must be present with these types, or nothing changes; a partial post leaves
    // every row as it was.
    if (!index || !text || !type) return;
    frequency_->setText(QString::fromStdString(*text));
    // For example, 7 shows as "007", 1234 as "1234" and -1 as "000".
    indexNum_->setText(MRIndexNumberText(*index));
    // A band number of 0 or below shows "-" for the type, but the frequency text is still shown as
    // posted.
    signalType_->setText(*index > 0 ? QString::fromStdString(*type) : QStringLiteral("-"));
}

void MRLeftSideInfoViewController::refreshCustomerName(const platform::Notification&) {
    // The notification's contents are ignored; the name is always read from the source, and an
    // empty source leaves the name as it is.
    if (userNameSource_) userName_->setFullText(userNameSource_());
}
