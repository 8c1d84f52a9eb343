#include "app/MRWebDialogView.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QOpenGLContext>
#include <string_view>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/WebEngineStart.h"

// Qt's own (exported) hooks for the context that every GL context of the process shares with.
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

// The web engine renders through a context shared with the application's. Qt makes that context
// at start-up only when asked before the application object exists, which would cost every
// start-up a GL context for a dialog most runs never open: it is made here instead, before the
// engine is loaded, which looks for it as it loads (and warns when it is missing).
void ensureGlobalShareContext() {
    if (qt_gl_global_share_context() != nullptr) return;
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    context->create();
    qt_gl_set_global_share_context(context);
}

// The web part's lines, in the application's log.
void logWebViewLine(const char* line) {
    platform::appLog(std::string_view(MRPrintableLogLine(line)));
}

}  // namespace

std::string MRPrintableLogLine(std::string_view line) {
    // Read as UTF-8 and written back: a stray byte becomes a replacement character, so every
    // control character left is C0 or DEL (one byte) or C1 (0xC2 and one byte of 0x80-0x9F).
    const QByteArray utf8 =
        QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).toUtf8();
    std::string printable;
    printable.reserve(static_cast<std::size_t>(utf8.size()));
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0u;
        if (byte < 0x20 || byte == 0x7F) {
            printable += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            printable += fmt::format("\\x{:02x}", next);
            ++i;
        } else {
            printable += static_cast<char>(byte);
        }
    }
    return printable;
}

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
        ensureGlobalShareContext();
        library = new QLibrary(path);
        auto resolved = reinterpret_cast<Factory>(library->resolve(MRWebDialogViewFactorySymbol));
        using LogSetter = void (*)(void (*)(const char*));
        if (auto setLog = reinterpret_cast<LogSetter>(library->resolve(MRWebDialogViewLogSymbol))) {
            setLog(&logWebViewLine);
        }
        if (resolved == nullptr) {
            platform::appLog("Orvane: no web view: {}", qPrintable(library->errorString()));
            delete library;
            library = nullptr;
        }
        return resolved;
    }();
    return factory != nullptr ? factory(parent) : nullptr;
}
