#include "app/MRKitStartUp.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/DispatchQueue.h"

void MRInstallKitMainQueueHook() {
    QCoreApplication* application = QCoreApplication::instance();
    // Called on whichever thread enqueued; the drain runs on the main thread's event loop.
    platform::DispatchQueue::setMainQueueWakeUp([application] {
        QMetaObject::invokeMethod(
            application, [] { platform::DispatchQueue::drainMain(); }, Qt::QueuedConnection);
    });
}

void MRStartKits() {
    MRInstallKitMainQueueHook();
    // The kit host's start with the crash kit follows here once the kit host lands.
}
