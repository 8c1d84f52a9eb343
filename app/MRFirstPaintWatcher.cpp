#include "app/MRFirstPaintWatcher.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

MRFirstPaintWatcher::MRFirstPaintWatcher(QWidget& window, std::function<void()> work,
                                         int fallbackMs)
    : QObject(&window), window_(window), work_(std::move(work)) {
    window_.installEventFilter(this);
    QTimer::singleShot(fallbackMs, this, &MRFirstPaintWatcher::run);
}

void MRFirstPaintWatcher::runAfterFirstPaint(QWidget& window, std::function<void()> work,
                                             int fallbackMs) {
    new MRFirstPaintWatcher(window, std::move(work), fallbackMs);
}

bool MRFirstPaintWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window_ && event->type() == QEvent::Paint) {
        window_.removeEventFilter(this);
        // The paint event comes first in the window's repaint; the turn after it, the whole
        // window has been drawn and handed to the screen.
        QTimer::singleShot(0, this, &MRFirstPaintWatcher::run);
    }
    return QObject::eventFilter(watched, event);
}

void MRFirstPaintWatcher::run() {
    if (!work_) return;
    window_.removeEventFilter(this);
    const auto work = std::move(work_);
    work_ = nullptr;
    deleteLater();
    work();
}
