#pragma once
// One QApplication for a widget test binary, made on first use (tests run with
// QT_QPA_PLATFORM=offscreen, set by CTest). Call ensureQtApplication() in a fixture's SetUp.

#include <QApplication>

namespace testsupport {

inline QApplication& ensureQtApplication() {
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
            return existing;
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Base of widget fixtures: the application exists before any member widget is built.
struct WithQtApplication {
    WithQtApplication() { ensureQtApplication(); }
};

}  // namespace testsupport
