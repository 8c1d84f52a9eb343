#pragma once
// Whether the web engine (Qt WebEngine, Chromium's content layer) can start in this process.
// Run as root with its sandbox on, the engine does not refuse politely: its zygote host ends the
// whole process before the first page. The sandbox is never turned off here; a user who runs
// as root and has turned it off themselves (QTWEBENGINE_DISABLE_SANDBOX, or --no-sandbox in
// QTWEBENGINE_CHROMIUM_FLAGS or on the command line) gets the engine as they asked.
//
// Thread: any.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

struct WebEngineStartFacts {
    bool runsAsRoot = false;
    bool sandboxDisabledSetting = false;  // QTWEBENGINE_DISABLE_SANDBOX is set
    QByteArray chromiumFlags;             // QTWEBENGINE_CHROMIUM_FLAGS
    QStringList arguments;                // the process's command line
};

// Why the engine would end the process if it started with these facts; nothing when it may.
std::optional<QString> webEngineStartProblem(const WebEngineStartFacts& facts);

// The same for this process (its effective user, environment and command line).
std::optional<QString> webEngineStartProblem();

}  // namespace platform
