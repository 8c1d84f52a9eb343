#include "app/MRWebDialogView.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/WebEngineStart.h"

MRWebDialogView* MRMakeWebDialogView(QWidget* parent) {
    using Factory = MRWebDialogView* (*)(QWidget*);
    // Loaded once and kept for the rest of the process: the web engine cannot be unloaded. The
    // library stays held here, not dropped after the look-up, so leak checkers see it in use.
    static QLibrary* library = nullptr;
    static Factory factory = []() -> Factory {
        // Asked before the engine is loaded: where it cannot start it ends the process.
        if (const std::optional<QString> problem = platform::webEngineStartProblem()) {
            platform::appLog("Orvane: no web view: {}", qPrintable(*problem));
            return nullptr;
        }
        // Beside the executable in the build tree, in the installed module folder otherwise.
        const QString here = QCoreApplication::applicationDirPath();
        const QString beside = here + QStringLiteral("/liborvane_webview.so");
        const QString installed =
            here + QStringLiteral("/" ORVANE_MODULES_FROM_BIN "/liborvane_webview.so");
        const QString path = platform::environmentSetting(
            "ORVANE_WEB_VIEW_MODULE", QFileInfo::exists(beside) ? beside : installed);
        library = new QLibrary(path);
        auto resolved = reinterpret_cast<Factory>(library->resolve(MRWebDialogViewFactorySymbol));
        if (resolved == nullptr) {
            platform::appLog("Orvane: no web view: {}", qPrintable(library->errorString()));
            delete library;
            library = nullptr;
        }
        return resolved;
    }();
    return factory != nullptr ? factory(parent) : nullptr;
}
