#pragma once
// The right information panel: the index number and frequency text of what is being listened
// to, from kOVShowIndexInfoNotification; starts with "000" and "00000 Hz". Passive.
// Main thread only.

#include <QLabel>
#include <QWidget>
#include <vector>

#include "platform/runtime/NotificationCenter.h"

class MRRightSideInfoViewController : public QWidget {
public:
    explicit MRRightSideInfoViewController(QWidget* parent = nullptr);

    void showOVIndexInfo(const platform::Notification& notification);

    QLabel* indexNum() const { return indexNum_; }
    QLabel* frequencyHz() const { return frequencyHz_; }
    QLabel* indexNumTag() const { return indexNumTag_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showIndex(int index, const QString& frequency);

    QLabel* indexNum_;
    QLabel* frequencyHz_;
    QLabel* indexNumTag_;
    // Last, so that the observers are removed before the state they touch is destroyed.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
