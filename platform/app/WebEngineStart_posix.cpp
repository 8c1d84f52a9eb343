/*
 * Decides whether the web engine may start: only a root process that has not turned its sandbox
 * off is refused. The overload without facts reads them from this process.
 */
#include <unistd.h>

#include <QCoreApplication>
#include <QtGlobal>

#include "platform/app/WebEngineStart.h"

namespace platform {

std::optional<QString> webEngineStartProblem(const WebEngineStartFacts& facts) {
    if (!facts.runsAsRoot || facts.sandboxDisabledSetting) return std::nullopt;
    // The flags are split on single spaces, so "--no-sandbox" counts only as a whole word of them.
    const QList<QByteArray> flags = facts.chromiumFlags.split(' ');
    if (flags.contains("--no-sandbox") ||
        facts.arguments.contains(QStringLiteral("--no-sandbox"))) {
        return std::nullopt;
    }
    return QStringLiteral(
        "the web engine does not run as root with its sandbox on; run the application as "
        "your own user");
}

std::optional<QString> webEngineStartProblem() {
    WebEngineStartFacts facts;
    facts.runsAsRoot = ::geteuid() == 0;
    facts.sandboxDisabledSetting = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
    facts.chromiumFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Without an application object the arguments stay empty, and only the environment can lift a
    // refusal.
    if (QCoreApplication::instance() != nullptr) facts.arguments = QCoreApplication::arguments();
    return webEngineStartProblem(facts);
}

}  // namespace platform
