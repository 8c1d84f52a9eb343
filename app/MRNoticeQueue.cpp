#include "app/MRNoticeQueue.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "platform/app/AppLog.h"

MRNoticeQueue::MRNoticeQueue(QObject* parent) : QObject(parent) {}

void MRNoticeQueue::post(std::string name, std::function<void()> show) {
    add(Notice{std::move(name), std::move(show), false});
}

void MRNoticeQueue::postOverSheets(std::string name, std::function<void()> show) {
    add(Notice{std::move(name), std::move(show), true});
}

void MRNoticeQueue::add(Notice notice) {
    QMetaObject::invokeMethod(
        this,
        [this, notice = std::move(notice)]() mutable {
            if (notice.overSheets) {
                // After the other notices that go over sheets, before those that wait.
                auto at = pending_.begin();
                while (at != pending_.end() && at->overSheets) ++at;
                pending_.insert(at, std::move(notice));
            } else {
                pending_.push_back(std::move(notice));
            }
            showNextWhenFree();
        },
        Qt::QueuedConnection);
}

void MRNoticeQueue::showNextLater() {
    QTimer::singleShot(0, this, &MRNoticeQueue::showNextWhenFree);
}

void MRNoticeQueue::showNextWhenFree() {
    if (showing_ || pending_.empty()) return;
    QWindow* modal = pending_.front().overSheets ? nullptr : QGuiApplication::modalWindow();
    if (modal != nullptr) {
        // Asked again the turn after that window goes: the flow it belongs to may open the next
        // one (the volume notice follows the sign-in sheet) in the same turn.
        if (modal != blocker_) {
            QObject::disconnect(blockerGone_);
            blocker_ = modal;
            blockerGone_ = connect(modal, &QWindow::visibleChanged, this, [this](bool visible) {
                if (!visible) showNextLater();
            });
            // A window may go without being hidden first.
            connect(modal, &QObject::destroyed, this, &MRNoticeQueue::showNextLater);
        }
        return;
    }
    QObject::disconnect(blockerGone_);
    blocker_ = nullptr;
    Notice notice = std::move(pending_.front());
    pending_.pop_front();
    showing_ = true;
    platform::appLog("orvane: presenting {}", notice.name);
    notice.show();
    platform::appLog("orvane: {} closed", notice.name);
    showing_ = false;
    showNextLater();
}
