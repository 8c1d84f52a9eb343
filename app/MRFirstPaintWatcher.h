#pragma once
// Runs a piece of start-up work once a window has been painted for the first time after the
// call, so that work the person does not see yet (the introduction sheet's keychain lookup, the
// kits, the sound output) no longer stands between the launch and the sight of the window: at
// its first paint, and again once what was added after it has been painted.
//
// The work runs on the event loop's next turn after the widget's next paint event, when that
// paint has been flushed to the screen; or after a fallback delay when the widget is not
// painted (kept off screen), so start-up never hangs on it.
//
// Thread: main thread only. The watcher is the window's Qt child and deletes itself once the
// work has run; the work does not run when the window goes first.

#include <QObject>
#include <functional>

class QWidget;

class MRFirstPaintWatcher final : public QObject {
public:
    static constexpr int kFallbackMs = 2000;

    static void runAfterFirstPaint(QWidget& window, std::function<void()> work,
                                   int fallbackMs = kFallbackMs);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MRFirstPaintWatcher(QWidget& window, std::function<void()> work, int fallbackMs);
    void run();

    QWidget& window_;
    std::function<void()> work_;
};
