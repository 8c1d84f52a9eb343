#pragma once
// The one QApplication of a widget test binary, made on first use (GoogleTest owns main()).

#include <QApplication>

namespace testsupport {

inline QApplication& qtTestApplication() {
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: widgets deleted later must not outlive it at exit.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Base of widget fixtures: the application exists before any member widget is built.
struct WithQtApplication {
    WithQtApplication() { qtTestApplication(); }
};

}  // namespace testsupport
