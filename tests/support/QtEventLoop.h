#pragma once
// Runs the Qt event loop of the calling thread until a condition holds or the time is up.
// A test that needs it creates its QCoreApplication in its own main().

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>

namespace testsupport {

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// Runs the loop for a while regardless (to show that something does not happen).
inline void spin(std::chrono::milliseconds duration) {
    waitUntil([] { return false; }, duration);
}

// Runs the loop until everything posted to it before this call has been handled: a marker posted
// now comes after all of it. For showing that something does not happen on this thread.
inline bool drainEvents(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [ran] { *ran = true; }, Qt::QueuedConnection);
    return waitUntil([&] { return *ran; }, timeout);
}

}  // namespace testsupport
