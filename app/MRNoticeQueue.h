#pragma once
// The notices the application raises by itself, not in answer to a click (the sign-in will not
// be remembered, ...), take their turn: one window asks for the person at a time, and it is the
// one with the keyboard. A notice posted while a modal window shows (a sheet such as the volume
// notice, another alert) waits until none shows, then opens; notices open in the order posted,
// each once the one before has closed. A notice is never opened inside the code that posted it.
//
// Thread: made and run on the main thread; post() from any thread. The notices run on the main
// thread's event loop and must not outlive what they use; those still waiting are dropped with
// the queue.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <string>

class QWindow;

class MRNoticeQueue final : public QObject {
public:
    explicit MRNoticeQueue(QObject* parent = nullptr);

    // show runs the notice to its end (a modal alert); name is what the log calls it.
    void post(std::string name, std::function<void()> show);
    // The same for a notice that must not wait behind a modal window (the sign-in sheet a
    // sign-out opens, whose Cancel ends the application): it waits only for the notice showing,
    // and goes before the ones that wait for the window.
    void postOverSheets(std::string name, std::function<void()> show);

private:
    struct Notice {
        std::string name;
        std::function<void()> show;
        bool overSheets = false;
    };
    void add(Notice notice);

    void showNextLater();
    void showNextWhenFree();

    std::deque<Notice> pending_;
    bool showing_ = false;
    // The modal window the next notice waits for, and the connection that wakes it.
    QPointer<QWindow> blocker_;
    QMetaObject::Connection blockerGone_;
};
