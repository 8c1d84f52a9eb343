#pragma once
// The left information panel: the signed-in user's name (cut to the panel's width, whole in
// its tooltip), and the signal type ("E" nine bands, "A" single frequencies, "-" none), index
// number and frequency text of what is being listened to, taken from
// kOVShowIndexInfoNotification; the name is refreshed on OVUserInfoRefreshNotification. Passive:
// it only listens. Main thread only.

#include <QLabel>
#include <QWidget>
#include <functional>

#include "platform/runtime/NotificationCenter.h"
#include "signals/MRElidedLabel.h"

class MRLeftSideInfoViewController : public QWidget {
public:
    // The name of the shared signed-in user (MRUserInfo).
    explicit MRLeftSideInfoViewController(QWidget* parent = nullptr);
    // userName answers the signed-in user's display name when the user record was refreshed.
    explicit MRLeftSideInfoViewController(std::function<QString()> userName,
                                          QWidget* parent = nullptr);

    void showOVIndexInfo(const platform::Notification& notification);
    void refreshCustomerName(const platform::Notification& notification);

    QLabel* userNameTag() const { return userNameTag_; }
    MRElidedLabel* userName() const { return userName_; }
    QLabel* signalTypeTag() const { return signalTypeTag_; }
    QLabel* signalType() const { return signalType_; }
    QLabel* indexNumTag() const { return indexNumTag_; }
    QLabel* indexNum() const { return indexNum_; }
    QLabel* frequencyTag() const { return frequencyTag_; }
    QLabel* frequency() const { return frequency_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::function<QString()> userNameSource_;
    QLabel* userNameTag_;
    MRElidedLabel* userName_;
    QLabel* signalTypeTag_;
    QLabel* signalType_;
    QLabel* indexNumTag_;
    QLabel* indexNum_;
    QLabel* frequencyTag_;
    QLabel* frequency_;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
