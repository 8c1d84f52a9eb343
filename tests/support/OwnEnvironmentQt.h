#pragma once
// OwnEnvironment for a QProcess: the test's process environment with the variables of the
// environment of the test's own set, and the rest of the caller's session removed. Thread: one.

#include <QProcessEnvironment>
#include <QString>

#include "tests/support/OwnEnvironment.h"

namespace testsupport {

inline QProcessEnvironment qtProcessEnvironment(const OwnEnvironment& own) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& name : own.unset()) env.remove(QString::fromStdString(name));
    for (const auto& [name, value] : own.variables()) {
        env.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    return env;
}

}  // namespace testsupport
