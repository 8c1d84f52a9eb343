#pragma once
// One QApplication for a GoogleTest binary that exercises widgets (offscreen platform, set by
// CTest). Call ensureQtApp() before making any widget.
#include <QApplication>

namespace testsupport {

inline QApplication& ensureQtApp() {
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace testsupport
