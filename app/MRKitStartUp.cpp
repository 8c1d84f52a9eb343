#include "app/MRKitStartUp.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>

#include "kits/crash/CrashKit.h"
#include "kits/host/KitHost.h"
#include "platform/app/AppLog.h"
#include "platform/runtime/DispatchQueue.h"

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
    // A configuration error of the kits must not cross Qt's event loop: the application goes on
    // without them, with the kit host's reason on the console.
    try {
        KitHost::with({&CrashKit::kitClass()});
    } catch (const std::exception& error) {
        platform::appLog("Orvane: the kits did not start: {}", error.what());
    }
}
