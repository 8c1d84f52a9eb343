#pragma once
// A web view for a dialog, from a part of the application loaded on demand: the web engine is
// large, and the application's start-up must not load it for a dialog most runs never open.
//
// The view keeps no cookies or storage beyond its own life (an off-the-record profile). Every
// navigation of its main frame is offered to navigationFilter before it loads; a false answer
// stops it. User scripts run at document-ready in the page's main world; a script-message
// handler makes window.webkit.messageHandlers.<name>.postMessage(value) reach the handler as the
// JSON text of value. The engine's reports and the pages' console warnings and errors go to the
// application's log, one line each.
//
// Thread: main thread only. The view belongs to its Qt parent.

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

// No Q_OBJECT and nothing out of line: the web part implements this class without linking the
// application.
class MRWebDialogView : public QWidget {
public:
    using NavigationFilter = std::function<bool(const QUrl& url)>;
    using MessageHandler = std::function<void(const QString& jsonText)>;

    using QWidget::QWidget;

    virtual void load(const QUrl& url) = 0;
    virtual void setNavigationFilter(NavigationFilter filter) = 0;
    // False when the view cannot take the script.
    virtual bool addUserScript(const QString& source, bool forMainFrameOnly) = 0;
    virtual void addScriptMessageHandler(const QString& name, MessageHandler handler) = 0;
    // The address of the page shown (for log lines and tests).
    virtual QUrl url() const = 0;
};

// Loads the web part (ORVANE_WEB_VIEW_MODULE, by default "liborvane_webview.so" beside the
// executable) on first use and makes a view; nullptr, with a log line, when it cannot.
MRWebDialogView* MRMakeWebDialogView(QWidget* parent);

// The name of the function the web part exports: MRWebDialogView* (*)(QWidget* parent).
inline constexpr const char* MRWebDialogViewFactorySymbol = "orvaneMakeWebDialogView";
// A line of the web part as the log shows it: a page writes what it likes to its console, and
// control characters (escape sequences that would recolour, move or clear the terminal, carriage
// returns that would overwrite the line before, bells) are shown as \xHH escapes instead of
// reaching the terminal as they came. Text that is not UTF-8 is read as UTF-8 with replacements.
std::string MRPrintableLogLine(std::string_view line);

// And of the one that gives it the log for its lines (the engine's reports, the pages' console),
// one line a call: void (*)(void (*line)(const char*)).
inline constexpr const char* MRWebDialogViewLogSymbol = "orvaneSetWebViewLog";
