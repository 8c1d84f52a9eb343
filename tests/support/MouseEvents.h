#pragma once
// Synthetic pointer events delivered straight to a widget (offscreen tests have no pointer),
// and the window state hover depends on: hover reaches a view only in the active window.

#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

#include "tests/support/QtEventLoop.h"

namespace testsupport {

// Shows w's window and waits until it is the active window; false when it never becomes so.
inline bool showActive(QWidget* w) {
    QWidget* top = w->window();
    top->show();
    top->activateWindow();
    return waitUntil([top] { return top->isActiveWindow(); });
}

// Another top-level window, shown and made active, so that the windows under test are not.
class OtherActiveWindow {
public:
    OtherActiveWindow() { active_ = showActive(&window_); }
    bool isActive() const { return active_; }

private:
    QWidget window_;
    bool active_ = false;
};

inline void moveMouse(QWidget* w, QPointF p) {
    QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

inline void clickMouse(QWidget* w, QPointF p, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), button, button,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), button, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

inline void enterMouse(QWidget* w, QPointF p) {
    QEnterEvent e(p, p, w->mapToGlobal(p));
    QCoreApplication::sendEvent(w, &e);
}

inline void leaveMouse(QWidget* w) {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}

}  // namespace testsupport
